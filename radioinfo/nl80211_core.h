// nl80211_core: requests of the nl80211 family addressed by wiphy or interface name, for the nl80211 backend.
#pragma once

#include <netlink/attr.h>
#include <netlink/msg.h>

#include <functional>
#include <string>

// Handler for one valid reply; returns NL_SKIP or NL_STOP.
using nl80211_reply_fn = std::function<int(nlattr **tb)>;
using nl80211_add_fn = std::function<int(nl_msg *)>;

// Sends cmd addressed by `name` (none: unaddressed); 0 or a negative error.
[[nodiscard]] int nl80211_request(const char *name, int cmd, bool dump, const nl80211_add_fn &add,
				  const nl80211_reply_fn &reply);
// The wiphy index the name addresses ("phyN", "radioX", an interface), or -1.
int nl80211_phy_index(const char *name);
// The interface of a "phy"/"radio" name with the lowest index, else the name.
std::string nl80211_ifname(const char *name);
// Triggers a scan and waits for its end on the "scan" group: 0, the
// kernel's error, -ECANCELED when aborted, or -ETIMEDOUT after `ms`.
[[nodiscard]] int nl80211_scan(const char *name, int ms);
void nl80211_release(void);
// The channel of a frequency in MHz (2.4, 4.9, 5 and 60 GHz bands).
int nl80211_freq2channel(int mhz);
// Link quality 0..70 of a signal in dBm; a signal of 0 or more is the quality.
int nl80211_quality(int signal);
