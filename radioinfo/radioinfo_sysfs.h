// radioinfo_sysfs: bus identities of a device from its sysfs files, shared by the backends.
#pragma once

#include "radioinfo.h"

#include <string>

// Reads vendor, device, subsystem_vendor and subsystem_device (hexadecimal)
// under `dir` (ending in "/"); false when vendor or device is 0 or missing.
bool radioinfo_sysfs_ids(const std::string &dir, iw_hardware_id *id);
