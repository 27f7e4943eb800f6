// Wireless management: driver scripts, radios and their interfaces, the processes the drivers start, and network.wireless.
#pragma once

#include "hub/libhub.h"

// network.wireless (published by the bus-object module).
extern hub_object wireless_object;

// Registers the driver of every "./*.sh" of the directory (-1: none) and
// connects the radios to the configuration load.
void wireless_init(int dirfd);
