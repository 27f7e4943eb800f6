// nl80211_daemons: what the access-point daemon's file and the station daemon's control socket tell.
#pragma once

#include "radioinfo.h"

#include <map>
#include <string>

// Keys of the access-point file /var/run/hostapd-<phy>.conf for the
// interface (only those asked for); the number found.
int nl80211_ap_file(const char *ifname, const char *phy, std::map<std::string, std::string> *keys);
// The station daemon's STATUS reply as keys; false when it does not answer.
bool nl80211_sta_status(const char *ifname, std::map<std::string, std::string> *keys);
// A scan through the station daemon into `buf`; the bytes written, or -1.
int nl80211_sta_scan(const char *ifname, char *buf, int size);
// Adds the cipher words of a text; the key-management words with a version.
void nl80211_add_ciphers(const char *text, uint8_t *ciphers);
void nl80211_add_kmgmt(const char *text, uint8_t version, iw_crypto *c);
