// radioinfo_nl80211: the nl80211 backend, with the access-point file and the station daemon as fallbacks.
#include "radioinfo.h"

#include "nl80211_core.h"
#include "nl80211_daemons.h"
#include "radioinfo_sysfs.h"

#include <linux/nl80211.h>
#include <netlink/genl/genl.h>

#include <dirent.h>
#include <net/if.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Answers the backend table's calls by sending nl80211 requests and picking attributes out of the
// replies in lambdas. Names are turned into interface names by nl80211_ifname where needed. When
// the kernel gives nothing, frequency, SSID and BSSID try the associated BSS and the access-point
// file, while encryption asks the station daemon first. each_station and each_band walk nested
// replies, and their callbacks average values or append fixed-size records to the caller's buffer.
// Scanning differs from the other getters in that it may bring interfaces up or down and create a
// temporary one.
constexpr int SCAN_WAIT_MS = 15000;

// An empty string stands for both a failed request and a reply without a name, so callers test
// empty() alone.
std::string phyname_of(const char *name)
{
	std::string phy;
	if (nl80211_request(name, NL80211_CMD_GET_WIPHY, false, nullptr, [&](nlattr **tb) {
		    if (tb[NL80211_ATTR_WIPHY_NAME])
			    phy = nla_get_string(tb[NL80211_ATTR_WIPHY_NAME]);
		    return NL_SKIP;
	    }) < 0)
		return "";
	return phy;
}

int get_mode(const char *name, int *out)
{
	// Indexed by the kernel's interface type, whose order differs from the RADIOINFO_OPMODE
	// values: kernel type 3, an access point, becomes MASTER, which is 1. A type past the end of
	// the table becomes unknown.
	static const int modes[] = {0, RADIOINFO_OPMODE_ADHOC, RADIOINFO_OPMODE_CLIENT, RADIOINFO_OPMODE_MASTER,
				    RADIOINFO_OPMODE_AP_VLAN, RADIOINFO_OPMODE_WDS, RADIOINFO_OPMODE_MONITOR,
				    RADIOINFO_OPMODE_MESHPOINT, RADIOINFO_OPMODE_P2P_CLIENT, RADIOINFO_OPMODE_P2P_GO};
	std::string ifname = nl80211_ifname(name);
	*out = RADIOINFO_OPMODE_UNKNOWN;
	return nl80211_request(ifname.c_str(), NL80211_CMD_GET_INTERFACE, false, nullptr, [&](nlattr **tb) {
		if (tb[NL80211_ATTR_IFTYPE]) {
			uint32_t t = nla_get_u32(tb[NL80211_ATTR_IFTYPE]);
			*out = t < sizeof(modes) / sizeof(modes[0]) ? modes[t] : 0;
		}
		return NL_SKIP;
	});
}

bool ap_mode(const char *ifname)
{
	int mode;
	return get_mode(ifname, &mode) == 0 && (mode == RADIOINFO_OPMODE_MASTER || mode == RADIOINFO_OPMODE_AP_VLAN);
}

bool sta_mode(const char *ifname)
{
	int mode;
	return get_mode(ifname, &mode) == 0 && (mode == RADIOINFO_OPMODE_ADHOC || mode == RADIOINFO_OPMODE_CLIENT ||
						 mode == RADIOINFO_OPMODE_MESHPOINT);
}

// Keys of the access-point file, for interfaces in access-point mode.
int ap_keys(const char *ifname, std::map<std::string, std::string> *keys)
{
	// Returning 0 here reads as "no keys found", so callers treat an interface in another mode
	// like a missing file.
	if (!ap_mode(ifname))
		return 0;
	std::string phy = phyname_of(ifname);
	return phy.empty() ? 0 : nl80211_ap_file(ifname, phy.c_str(), keys);
}

// The BSS of the scan results the interface is authenticated or associated with.
struct bss_info {
	bool found = false;
	int freq = 0;
	uint8_t bssid[6] = {};
	std::string ssid;
};

bss_info associated_bss(const char *ifname)
{
	bss_info b;
	(void)nl80211_request(ifname, NL80211_CMD_GET_SCAN, true, nullptr, [&](nlattr **tb) {
		if (!tb[NL80211_ATTR_BSS])
			return NL_SKIP;
		nlattr *bss[NL80211_BSS_MAX + 1];
		// The kernel attaches a status only to a BSS the interface is joined to, so entries
		// without it are other networks and are skipped.
		if (nla_parse_nested(bss, NL80211_BSS_MAX, tb[NL80211_ATTR_BSS], nullptr) < 0 || !bss[NL80211_BSS_STATUS])
			return NL_SKIP;
		b.found = true;
		if (bss[NL80211_BSS_FREQUENCY])
			b.freq = nla_get_u32(bss[NL80211_BSS_FREQUENCY]);
		if (bss[NL80211_BSS_BSSID])
			memcpy(b.bssid, nla_data(bss[NL80211_BSS_BSSID]), 6);
		nlattr *ies = bss[NL80211_BSS_INFORMATION_ELEMENTS];
		if (ies) {
			auto *p = static_cast<const uint8_t *>(nla_data(ies));
			int len = nla_len(ies);
			// Information elements are an id byte, a length byte and the body. The test needs the
			// whole element inside the remaining bytes: id 0 with length 4 takes 6 bytes, and a
			// truncated last element ends the walk instead of being read past the end.
			while (len >= 2 && p[1] + 2 <= len) {
				if (p[0] == 0) {
					// Id 0 is the SSID. It is not terminated, so the length comes from the
					// element, capped at the 32 bytes that the standard allows.
					b.ssid.assign(reinterpret_cast<const char *>(p + 2), p[1] > 32 ? 32 : p[1]);
					break;
				}
				len -= p[1] + 2;
				p += p[1] + 2;
			}
		}
		return NL_SKIP;
	});
	return b;
}

int n_probe(const char *name)
{
	return !phyname_of(name).empty();
}

// Tries three sources in turn: the kernel's interface data, the channel in the access-point file,
// then the associated BSS. A value of 0 means "not found yet" throughout, and the call fails only
// if it is still 0 at the end.
int n_frequency(const char *name, int *out)
{
	std::string ifname = nl80211_ifname(name);
	*out = 0;
	(void)nl80211_request(ifname.c_str(), NL80211_CMD_GET_INTERFACE, false, nullptr, [&](nlattr **tb) {
		if (tb[NL80211_ATTR_WIPHY_FREQ])
			*out = nla_get_u32(tb[NL80211_ATTR_WIPHY_FREQ]);
		return NL_SKIP;
	});
	if (*out)
		return 0;
	// The map's keys say what to look for, and the empty values remain if the file lacks them.
	std::map<std::string, std::string> keys{{"hw_mode", ""}, {"channel", ""}};
	if (ap_keys(ifname.c_str(), &keys) && !keys["channel"].empty()) {
		int ch = atoi(keys["channel"].c_str());
		// Channel to MHz: in mode "a", 36 gives 5180, while 184 lies in the 4.9 GHz range and
		// gives 4920. In mode "ad", 1 gives 58320. Otherwise 6 gives 2437, and 14 is set apart
		// because it does not follow the 5 MHz spacing.
		if (keys["hw_mode"] == "a")
			*out = ch >= 182 && ch <= 196 ? ch * 5 + 4000 : ch * 5 + 5000;
		else if (keys["hw_mode"] == "ad")
			*out = ch * 2160 + 56160;
		else if (ch == 14)
			*out = 2484;
		else if (ch < 14)
			*out = ch * 5 + 2407;
	}
	if (!*out)
		*out = associated_bss(ifname.c_str()).freq;
	return *out ? 0 : -1;
}

int n_channel(const char *name, int *out)
{
	int f;
	*out = 0;
	// Channel has no source of its own; it is derived from the frequency, so it succeeds and fails
	// with n_frequency.
	if (n_frequency(name, &f) < 0)
		return -1;
	*out = nl80211_freq2channel(f);
	return 0;
}

// Declared early because the two offset getters below use it before its definition.
iw_hardware_entry *hardware_of(const char *name);

int n_frequency_offset(const char *name, int *out)
{
	iw_hardware_entry *e = hardware_of(name);
	*out = e ? e->frequency_offset : 0;
	return e ? 0 : -1;
}

int n_txpower_offset(const char *name, int *out)
{
	iw_hardware_entry *e = hardware_of(name);
	*out = e ? e->txpower_offset : 0;
	return e ? 0 : -1;
}

int n_txpower(const char *name, int *out)
{
	std::string ifname = nl80211_ifname(name);
	bool have = false;
	*out = 0;
	(void)nl80211_request(ifname.c_str(), NL80211_CMD_GET_INTERFACE, false, nullptr, [&](nlattr **tb) {
		if (tb[NL80211_ATTR_WIPHY_TX_POWER_LEVEL]) {
			*out = static_cast<int>(nla_get_u32(tb[NL80211_ATTR_WIPHY_TX_POWER_LEVEL])) / 100;
			// A separate flag is needed because 0 dBm is a valid power.
			have = true;
		}
		return NL_SKIP;
	});
	return have ? 0 : -1;
}

// The interface and its WDS station interfaces ("<name>.sta*").
std::vector<std::string> station_ifaces(const char *ifname)
{
	// The interface itself comes first and stays in the list even when the directory cannot be
	// opened.
	std::vector<std::string> v{ifname};
	std::string prefix = std::string(ifname) + ".sta";
	if (DIR *d = opendir("/sys/class/net")) {
		while (dirent *e = readdir(d))
			if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
				v.push_back(e->d_name);
		closedir(d);
	}
	return v;
}

// Fills r from a nested rate attribute. r must be zeroed beforehand, since flags are ORed in and
// missing values, or an attribute that does not parse, leave fields as they were.
void parse_rate(nlattr *attr, iw_rate *r)
{
	nlattr *ri[NL80211_RATE_INFO_MAX + 1];
	if (nla_parse_nested(ri, NL80211_RATE_INFO_MAX, attr, nullptr) < 0)
		return;
	// The kernel counts in 100 kbit/s, so 8667 becomes 866700 kbit/s. The 32-bit form is preferred
	// because the 16-bit one cannot express rates above 6553.5 Mbit/s.
	if (ri[NL80211_RATE_INFO_BITRATE32])
		r->rate = nla_get_u32(ri[NL80211_RATE_INFO_BITRATE32]) * 100;
	else if (ri[NL80211_RATE_INFO_BITRATE])
		r->rate = nla_get_u16(ri[NL80211_RATE_INFO_BITRATE]) * 100;
	if (ri[NL80211_RATE_INFO_VHT_MCS]) {
		r->flags |= RADIOINFO_RATE_VHT;
		r->mcs = nla_get_u8(ri[NL80211_RATE_INFO_VHT_MCS]);
		if (ri[NL80211_RATE_INFO_VHT_NSS])
			r->nss = nla_get_u8(ri[NL80211_RATE_INFO_VHT_NSS]);
	} else if (ri[NL80211_RATE_INFO_MCS]) {
		r->flags |= RADIOINFO_RATE_HT;
		r->mcs = nla_get_u8(ri[NL80211_RATE_INFO_MCS]);
	}
	// Width is signalled by flag attributes, and having none of them means 20 MHz. 80+80 is
	// reported as 160.
	r->mhz = ri[NL80211_RATE_INFO_5_MHZ_WIDTH] ? 5 : ri[NL80211_RATE_INFO_10_MHZ_WIDTH] ? 10
		 : ri[NL80211_RATE_INFO_40_MHZ_WIDTH] ? 40 : ri[NL80211_RATE_INFO_80_MHZ_WIDTH] ? 80
		 : (ri[NL80211_RATE_INFO_80P80_MHZ_WIDTH] || ri[NL80211_RATE_INFO_160_MHZ_WIDTH]) ? 160 : 20;
	if (ri[NL80211_RATE_INFO_40_MHZ_WIDTH])
		r->flags |= RADIOINFO_RATE_40MHZ;
	if (ri[NL80211_RATE_INFO_SHORT_GI])
		r->flags |= RADIOINFO_RATE_SHORT_GI;
}

// Every station of the interface and its WDS stations.
template <typename F> int each_station(const char *name, F f)
{
	std::string ifname = nl80211_ifname(name);
	// Succeeds if at least one of the interfaces answered, so a WDS interface that vanishes during
	// the walk does not fail the call. Success does not mean that a station was found; callers
	// count for themselves.
	int rc = -1;
	for (const std::string &i : station_ifaces(ifname.c_str())) {
		if (nl80211_request(i.c_str(), NL80211_CMD_GET_STATION, true, nullptr, [&](nlattr **tb) {
			    nlattr *si[NL80211_STA_INFO_MAX + 1];
			    if (!tb[NL80211_ATTR_STA_INFO] ||
				nla_parse_nested(si, NL80211_STA_INFO_MAX, tb[NL80211_ATTR_STA_INFO], nullptr) < 0)
				    return NL_SKIP;
			    f(tb, si);
			    return NL_SKIP;
		    }) == 0)
			rc = 0;
	}
	return rc;
}

int n_signal(const char *name, int *out)
{
	int n = 0, mean = 0;
	*out = 0;
	(void)each_station(name, [&](nlattr **, nlattr **si) {
		if (!si[NL80211_STA_INFO_SIGNAL])
			return;
		// The signal travels as an unsigned byte, so 196 has to be cast through int8_t to become
		// -60.
		int s = static_cast<int8_t>(nla_get_u8(si[NL80211_STA_INFO_SIGNAL]));
		// Running mean in whole numbers, rounded toward zero at each step: -60 then -71 gives -131
		// / 2, which is -65. The result can therefore depend slightly on station order.
		mean = (mean * n + s) / (n + 1);
		n++;
	});
	if (!n)
		return -1;
	*out = mean;
	return 0;
}

int n_bitrate(const char *name, int *out)
{
	int n = 0, mean = 0;
	*out = 0;
	(void)each_station(name, [&](nlattr **, nlattr **si) {
		if (!si[NL80211_STA_INFO_TX_BITRATE])
			return;
		iw_rate r{};
		parse_rate(si[NL80211_STA_INFO_TX_BITRATE], &r);
		// Averages in units of 100 kbit/s, which keeps mean * n small, and scales back at the end.
		// Rates of 866700 and 300000 become 8667 and 3000, average to 5833 and return 583300.
		int rate = static_cast<int>(r.rate / 100);
		mean = (mean * n + rate) / (n + 1);
		n++;
	});
	if (!n)
		return -1;
	*out = mean * 100;
	return 0;
}

int n_noise(const char *name, int *out)
{
	std::string ifname = nl80211_ifname(name);
	bool have = false;
	*out = 0;
	int err = nl80211_request(ifname.c_str(), NL80211_CMD_GET_SURVEY, true, nullptr, [&](nlattr **tb) {
		nlattr *si[NL80211_SURVEY_INFO_MAX + 1];
		if (!tb[NL80211_ATTR_SURVEY_INFO] ||
		    nla_parse_nested(si, NL80211_SURVEY_INFO_MAX, tb[NL80211_ATTR_SURVEY_INFO], nullptr) < 0 ||
		    !si[NL80211_SURVEY_INFO_NOISE])
			return NL_SKIP;
		// The survey lists several channels. The first noise value is kept as a stopgap, and one
		// from the channel in use replaces it whenever it turns up.
		if (!have || si[NL80211_SURVEY_INFO_IN_USE]) {
			*out = static_cast<int8_t>(nla_get_u8(si[NL80211_SURVEY_INFO_NOISE]));
			have = true;
		}
		return NL_SKIP;
	});
	// A dump can fail after some messages were handled, so the value already stored is cleared
	// before reporting failure.
	if (err < 0) {
		*out = 0;
		return -1;
	}
	return have ? 0 : -1;
}

int n_quality(const char *name, int *out)
{
	int s;
	*out = 0;
	// Quality is computed from the mean station signal, so without a station that reports a signal
	// there is no quality either.
	if (n_signal(name, &s) < 0)
		return -1;
	*out = nl80211_quality(s);
	return 0;
}

int n_quality_max(const char *, int *out)
{
	*out = 70;
	return 0;
}

int n_mbssid_support(const char *name, int *out)
{
	*out = 0;
	// Reports 1 when some interface combination has a limit above one that includes access-point
	// interfaces; a limit of 8 for AP and mesh qualifies, a limit of 1 for AP does not. Lacking
	// such data, the answer is 0 and still a success.
	return nl80211_request(name, NL80211_CMD_GET_WIPHY, false, nullptr, [&](nlattr **tb) {
		nlattr *comb, *lim, *t;
		int r1, r2, r3;
		if (!tb[NL80211_ATTR_INTERFACE_COMBINATIONS])
			return NL_SKIP;
		nla_for_each_nested(comb, tb[NL80211_ATTR_INTERFACE_COMBINATIONS], r1) {
			nlattr *c[NUM_NL80211_IFACE_COMB];
			if (nla_parse_nested(c, MAX_NL80211_IFACE_COMB, comb, nullptr) < 0 || !c[NL80211_IFACE_COMB_LIMITS])
				continue;
			nla_for_each_nested(lim, c[NL80211_IFACE_COMB_LIMITS], r2) {
				nlattr *l[NUM_NL80211_IFACE_LIMIT];
				if (nla_parse_nested(l, MAX_NL80211_IFACE_LIMIT, lim, nullptr) < 0 ||
				    !l[NL80211_IFACE_LIMIT_MAX] || !l[NL80211_IFACE_LIMIT_TYPES] ||
				    nla_get_u32(l[NL80211_IFACE_LIMIT_MAX]) <= 1)
					continue;
				nla_for_each_nested(t, l[NL80211_IFACE_LIMIT_TYPES], r3)
					if (nla_type(t) == NL80211_IFTYPE_AP)
						*out = 1;
			}
		}
		return NL_SKIP;
	});
}

// Walks every band of a wiphy: fn(band attributes, frequency attributes).
template <typename B, typename F> int each_band(const char *name, bool split, B band_fn, F freq_fn)
{
	// Tells a reply without usable bands from a good one; the former becomes -1 although the
	// request itself succeeded.
	bool any = false;
	int err = nl80211_request(
		name, NL80211_CMD_GET_WIPHY, split,
		[split](nl_msg *m) { return split ? nla_put_flag(m, NL80211_ATTR_SPLIT_WIPHY_DUMP) : 0; },
		[&](nlattr **tb) {
			nlattr *band, *freq;
			int r1, r2;
			if (!tb[NL80211_ATTR_WIPHY_BANDS])
				return NL_SKIP;
			nla_for_each_nested(band, tb[NL80211_ATTR_WIPHY_BANDS], r1) {
				nlattr *b[NL80211_BAND_ATTR_MAX + 1];
				if (nla_parse_nested(b, NL80211_BAND_ATTR_MAX, band, nullptr) < 0)
					continue;
				any = true;
				// Runs before the band's frequencies are visited. freq_fn can read
				// NL80211_FREQUENCY_ATTR_FREQ without a test, because frequencies lacking it are
				// dropped below.
				band_fn(b);
				if (!b[NL80211_BAND_ATTR_FREQS])
					continue;
				nla_for_each_nested(freq, b[NL80211_BAND_ATTR_FREQS], r2) {
					nlattr *f[NL80211_FREQUENCY_ATTR_MAX + 1];
					if (nla_parse_nested(f, NL80211_FREQUENCY_ATTR_MAX, freq, nullptr) < 0 ||
					    !f[NL80211_FREQUENCY_ATTR_FREQ])
						continue;
					freq_fn(b, f);
				}
			}
			return NL_SKIP;
		});
	if (err < 0)
		return err;
	return any ? 0 : -1;
}

// Collects both lists in one walk, since they come from the same attributes. The two callers each
// keep one and throw the other away.
void modelists(const char *name, int *hw, int *ht, int *rc)
{
	*hw = *ht = 0;
	*rc = each_band(
		name, false,
		[&](nlattr **b) {
			if (b[NL80211_BAND_ATTR_HT_CAPA]) {
				*hw |= RADIOINFO_80211_N;
				*ht |= RADIOINFO_HTMODE_HT20;
				// Bit 1 of the HT capabilities tells that 40 MHz channels are supported.
				if (nla_get_u16(b[NL80211_BAND_ATTR_HT_CAPA]) & 0x02)
					*ht |= RADIOINFO_HTMODE_HT40;
			}
		},
		[&](nlattr **b, nlattr **f) {
			// Disabled frequencies do not count, so a band whose channels are all disabled adds no
			// B, G, A, AC or AD.
			if (f[NL80211_FREQUENCY_ATTR_DISABLED])
				return;
			uint32_t mhz = nla_get_u32(f[NL80211_FREQUENCY_ATTR_FREQ]);
			// Sorts by frequency: below 2485 MHz is the 2.4 GHz band. Above it, a band with VHT
			// capabilities counts as AC without adding A, one without them as A, and from 56160
			// MHz upward as AD.
			if (mhz < 2485) {
				*hw |= RADIOINFO_80211_B | RADIOINFO_80211_G;
			} else if (b[NL80211_BAND_ATTR_VHT_CAPA]) {
				uint32_t capa = nla_get_u32(b[NL80211_BAND_ATTR_VHT_CAPA]);
				*hw |= RADIOINFO_80211_AC;
				*ht |= RADIOINFO_HTMODE_VHT20 | RADIOINFO_HTMODE_VHT40 | RADIOINFO_HTMODE_VHT80;
				// Bits 2 and 3 hold the supported width set: 1 adds 160 MHz, 2 adds both 160 and
				// 80+80. Capabilities of 0x04 give width 1.
				uint32_t width = (capa >> 2) & 3;
				if (width == 1)
					*ht |= RADIOINFO_HTMODE_VHT160;
				else if (width == 2)
					*ht |= RADIOINFO_HTMODE_VHT80_80 | RADIOINFO_HTMODE_VHT160;
			} else if (mhz < 56160) {
				if (!(*hw & RADIOINFO_80211_AC))
					*hw |= RADIOINFO_80211_A;
			} else {
				*hw |= RADIOINFO_80211_AD;
			}
		});
}

int n_hwmodelist(const char *name, int *out)
{
	int ht, rc;
	modelists(name, out, &ht, &rc);
	return rc;
}

int n_htmodelist(const char *name, int *out)
{
	int hw, rc;
	modelists(name, &hw, out, &rc);
	return rc;
}

int n_country(const char *name, char *out)
{
	out[0] = 0;
	// The regulatory domain is asked for without an interface, so the name has no effect on the
	// answer. out needs 3 bytes: two letters and the terminator.
	int err = nl80211_request(nullptr, NL80211_CMD_GET_REG, false, nullptr, [&](nlattr **tb) {
		if (tb[NL80211_ATTR_REG_ALPHA2])
			snprintf(out, 3, "%s", nla_get_string(tb[NL80211_ATTR_REG_ALPHA2]));
		return NL_SKIP;
	});
	(void)name;
	return err < 0 || !out[0] ? -1 : 0;
}

int n_ssid(const char *name, char *out)
{
	std::string ifname = nl80211_ifname(name);
	out[0] = 0;
	// The joined BSS comes first, then the access-point file, then the configured mesh_id from the
	// bus. Each step runs only while the SSID is still empty; out must hold 33 bytes.
	std::string ssid = associated_bss(ifname.c_str()).ssid;
	if (ssid.empty()) {
		std::map<std::string, std::string> keys{{"ssid", ""}};
		if (ap_keys(ifname.c_str(), &keys))
			ssid = keys["ssid"].substr(0, 32);
	}
	if (ssid.empty()) {
		char buf[33];
		if (radioinfo_hub_query(ifname.c_str(), "mesh_id", buf, sizeof(buf)) == 0)
			ssid = buf;
	}
	snprintf(out, 33, "%s", ssid.c_str());
	return ssid.empty() ? -1 : 0;
}

void print_mac(char *out, const uint8_t *m)
{
	// Writes 17 characters and a terminator, so out needs 18 bytes.
	sprintf(out, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
}

int n_bssid(const char *name, char *out)
{
	std::string ifname = nl80211_ifname(name);
	uint8_t mac[6];
	bool have = false;
	out[0] = 0;
	(void)nl80211_request(ifname.c_str(), NL80211_CMD_GET_INTERFACE, false, nullptr, [&](nlattr **tb) {
		if (tb[NL80211_ATTR_MAC]) {
			memcpy(mac, nla_data(tb[NL80211_ATTR_MAC]), 6);
			have = true;
		}
		return NL_SKIP;
	});
	if (!have) {
		bss_info b = associated_bss(ifname.c_str());
		if (b.found) {
			memcpy(mac, b.bssid, 6);
			have = true;
		}
	}
	if (!have) {
		std::map<std::string, std::string> keys{{"bssid", ""}};
		// Parsed into unsigned ints because %x stores that type, and copied to mac only when six
		// parts matched, so a malformed address leaves nothing half written.
		unsigned m[6];
		if (ap_keys(ifname.c_str(), &keys) &&
		    sscanf(keys["bssid"].c_str(), "%02x:%02x:%02x:%02x:%02x:%02x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) == 6) {
			for (int i = 0; i < 6; i++)
				mac[i] = static_cast<uint8_t>(m[i]);
			have = true;
		}
	}
	if (!have)
		return -1;
	print_mac(out, mac);
	return 0;
}

int n_hardware_id(const char *name, char *buf)
{
	auto *id = reinterpret_cast<iw_hardware_id *>(buf);
	std::string phy = phyname_of(name);
	// Prefers the device directory of the radio; if no phy name is known, it uses that of the
	// network device. When no ids can be read there, the flash partition is the last source.
	std::string dir = !phy.empty() ? "/sys/class/ieee80211/" + phy + "/device/"
				       : std::string("/sys/class/net/") + name + "/device/";
	if (!radioinfo_sysfs_ids(dir, id))
		return radioinfo_hardware_id_from_mtd(id);
	return 0;
}

// Null means either that no ids could be read or that the ids matched no entry; callers do not
// need to tell these apart.
iw_hardware_entry *hardware_of(const char *name)
{
	iw_hardware_id id;
	if (n_hardware_id(name, reinterpret_cast<char *>(&id)) < 0)
		return nullptr;
	return radioinfo_hardware(&id);
}

int n_hardware_name(const char *name, char *out)
{
	iw_hardware_entry *e = hardware_of(name);
	// Does not fail: unknown hardware gets a generic name. The longest result is two 63-character
	// names, a space and the terminator, so out needs 128 bytes.
	if (e)
		sprintf(out, "%s %s", e->vendor_name, e->device_name);
	else
		strcpy(out, "Generic MAC80211");
	return 0;
}

// Returns false before touching c when the interface is in another mode or the daemon is silent,
// which sends n_encryption on to the access-point file. True means the daemon's answer stands,
// even if that answer is an open network.
bool crypto_from_station(const char *ifname, iw_crypto *c)
{
	if (!sta_mode(ifname))
		return false;
	std::map<std::string, std::string> st;
	if (!nl80211_sta_status(ifname, &st))
		return false;
	const std::string &pair = st["pairwise_cipher"], &group = st["group_cipher"], &kmgmt = st["key_mgmt"];
	if (kmgmt == "NONE") {
		uint8_t ciphers = 0;
		nl80211_add_ciphers(pair.c_str(), &ciphers);
		// Key management NONE covers both WEP and open networks. A real cipher means WEP;
		// otherwise c keeps its zeros, which means open.
		if (ciphers & ~RADIOINFO_CIPHER_NONE) {
			c->enabled = 1;
			c->auth_suites = RADIOINFO_KMGMT_NONE;
			c->auth_algs = RADIOINFO_AUTH_OPEN | RADIOINFO_AUTH_SHARED;
			c->pair_ciphers = c->group_ciphers = ciphers;
		}
		return true;
	}
	// The daemon names no key management for this mesh state, so SAE with CCMP is filled in here.
	if (st["mode"] == "mesh" && kmgmt == "UNKNOWN") {
		c->enabled = 1;
		c->wpa_version = RADIOINFO_WPA3;
		c->auth_suites = RADIOINFO_KMGMT_SAE;
		c->group_ciphers = c->pair_ciphers = RADIOINFO_CIPHER_CCMP;
		return true;
	}
	nl80211_add_ciphers(pair.c_str(), &c->pair_ciphers);
	nl80211_add_ciphers(group.c_str(), &c->group_ciphers);
	uint8_t version = 0;
	const char *words = kmgmt.c_str();
	// Splits off the version prefix: "WPA2-PSK" becomes WPA2 and "PSK", and "WPA-PSK" becomes WPA
	// and "PSK". Text without one of these prefixes is passed on whole with version 0.
	if (kmgmt.rfind("WPA2-", 0) == 0 || kmgmt.rfind("WPA2/", 0) == 0) {
		version = RADIOINFO_WPA2;
		words += 5;
	} else if (kmgmt.rfind("WPA-", 0) == 0) {
		version = RADIOINFO_WPA;
		words += 4;
	}
	nl80211_add_kmgmt(words, version, c);
	c->enabled = c->wpa_version && c->auth_suites;
	return true;
}

bool crypto_from_ap(const char *ifname, iw_crypto *c)
{
	std::map<std::string, std::string> k{{"wpa", ""},      {"wpa_key_mgmt", ""}, {"wpa_pairwise", ""},
					     {"auth_algs", ""}, {"wep_key0", ""},     {"wep_key1", ""},
					     {"wep_key2", ""},  {"wep_key3", ""}};
	if (!ap_keys(ifname, &k))
		return false;
	// The file's wpa value is a bit set that matches RADIOINFO_WPA and RADIOINFO_WPA2, so 3 means
	// both and can be passed on unchanged.
	int wpa = atoi(k["wpa"].c_str());
	std::string mgmt = k["wpa_key_mgmt"];
	// Takes the space-separated words one at a time; "WPA-PSK WPA-EAP" yields "PSK" and "EAP". An
	// empty list runs no round, wpa_version stays 0 and the WEP test below decides.
	for (size_t pos = 0; pos < mgmt.size();) {
		size_t end = mgmt.find(' ', pos);
		std::string word = mgmt.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
		if (word.rfind("WPA-", 0) == 0)
			word = word.substr(4);
		nl80211_add_kmgmt(word.c_str(), static_cast<uint8_t>(wpa), c);
		if (end == std::string::npos)
			break;
		pos = end + 1;
	}
	nl80211_add_ciphers(k["wpa_pairwise"].c_str(), &c->pair_ciphers);
	c->enabled = c->wpa_version != 0;
	if (!c->enabled) {
		int algs = atoi(k["auth_algs"].c_str());
		if (algs & 1)
			c->auth_algs |= RADIOINFO_AUTH_OPEN;
		if (algs & 2)
			c->auth_algs |= RADIOINFO_AUTH_SHARED;
		for (int i = 0; i < 4; i++) {
			// Key length tells the cipher: 5 characters or 10 hex digits are 40 bits, 13 or 26 are
			// 104 bits. Other lengths, including an absent key, add nothing.
			size_t n = k["wep_key" + std::to_string(i)].size();
			if (n == 5 || n == 10)
				c->pair_ciphers |= RADIOINFO_CIPHER_WEP40;
			else if (n == 13 || n == 26)
				c->pair_ciphers |= RADIOINFO_CIPHER_WEP104;
		}
		// WEP needs both an authentication algorithm and a usable key; otherwise the network
		// counts as unencrypted.
		c->enabled = c->auth_algs && c->pair_ciphers;
	}
	// No separate group setting is read from the file, so the pairwise set stands for both.
	c->group_ciphers = c->pair_ciphers;
	return true;
}

int n_encryption(const char *name, char *buf)
{
	std::string ifname = nl80211_ifname(name);
	auto *c = reinterpret_cast<iw_crypto *>(buf);
	*c = {};
	if (crypto_from_station(ifname.c_str(), c))
		return 0;
	*c = {};
	if (crypto_from_ap(ifname.c_str(), c))
		return 0;
	*c = {};
	int mode;
	// Ad-hoc and mesh interfaces may run without either daemon. For them silence is reported as a
	// successful, zeroed result, meaning no encryption; in other modes it is an error.
	if (get_mode(ifname.c_str(), &mode) == 0 &&
	    (mode == RADIOINFO_OPMODE_ADHOC || mode == RADIOINFO_OPMODE_MESHPOINT))
		return 0;
	return -1;
}

int n_phyname(const char *name, char *out)
{
	std::string phy = phyname_of(name);
	if (!phy.empty()) {
		snprintf(out, 32, "%s", phy.c_str());
		return 0;
	}
	// A radio or phy name is accepted if it leads to an interface that has a phy, and is then
	// returned as given, not replaced by the kernel's name.
	if ((strncmp(name, "phy", 3) == 0 || strncmp(name, "radio", 5) == 0) &&
	    !phyname_of(nl80211_ifname(name).c_str()).empty()) {
		snprintf(out, 32, "%s", name);
		return 0;
	}
	return -1;
}

const char *plink_state(uint8_t s)
{
	static const char *const names[] = {"LISTEN", "OPN_SNT", "OPN_RCVD", "CNF_RCVD", "ESTAB", "HOLDING", "BLOCKED"};
	// The names follow the kernel's numbering from 0. The caller passes 255 for a missing state,
	// which lands on UNKNOWN.
	return s < 7 ? names[s] : "UNKNOWN";
}

const char *ps_mode(uint32_t m)
{
	return m == 1 ? "ACTIVE" : m == 2 ? "LIGHT SLEEP" : m == 3 ? "DEEP SLEEP" : "UNKNOWN";
}

int n_assoclist(const char *name, char *buf, int *len)
{
	*len = 0;
	int rc = each_station(name, [&](nlattr **tb, nlattr **si) {
		// A full buffer drops the remaining stations without an error, and a station without an
		// address is skipped, so *len stays a multiple of the record size.
		if (*len + static_cast<int>(sizeof(iw_station)) > RADIOINFO_BUFSIZE || !tb[NL80211_ATTR_MAC])
			return;
		iw_station e{};
		memcpy(e.mac, nla_data(tb[NL80211_ATTR_MAC]), 6);
		if (si[NL80211_STA_INFO_SIGNAL])
			e.signal = static_cast<int8_t>(nla_get_u8(si[NL80211_STA_INFO_SIGNAL]));
		if (si[NL80211_STA_INFO_SIGNAL_AVG])
			e.signal_avg = static_cast<int8_t>(nla_get_u8(si[NL80211_STA_INFO_SIGNAL_AVG]));
		if (si[NL80211_STA_INFO_INACTIVE_TIME])
			e.inactive_time = nla_get_u32(si[NL80211_STA_INFO_INACTIVE_TIME]);
		if (si[NL80211_STA_INFO_CONNECTED_TIME])
			e.connected_time = nla_get_u32(si[NL80211_STA_INFO_CONNECTED_TIME]);
		if (si[NL80211_STA_INFO_RX_PACKETS])
			e.rx_packets = nla_get_u32(si[NL80211_STA_INFO_RX_PACKETS]);
		if (si[NL80211_STA_INFO_TX_PACKETS])
			e.tx_packets = nla_get_u32(si[NL80211_STA_INFO_TX_PACKETS]);
		if (si[NL80211_STA_INFO_RX_DROP_MISC])
			e.rx_drop_misc = nla_get_u64(si[NL80211_STA_INFO_RX_DROP_MISC]);
		if (si[NL80211_STA_INFO_RX_BITRATE])
			parse_rate(si[NL80211_STA_INFO_RX_BITRATE], &e.rx_rate);
		if (si[NL80211_STA_INFO_TX_BITRATE])
			parse_rate(si[NL80211_STA_INFO_TX_BITRATE], &e.tx_rate);
		if (si[NL80211_STA_INFO_RX_BYTES])
			e.rx_bytes = nla_get_u32(si[NL80211_STA_INFO_RX_BYTES]);
		if (si[NL80211_STA_INFO_TX_BYTES])
			e.tx_bytes = nla_get_u32(si[NL80211_STA_INFO_TX_BYTES]);
		if (si[NL80211_STA_INFO_TX_RETRIES])
			e.tx_retries = nla_get_u32(si[NL80211_STA_INFO_TX_RETRIES]);
		if (si[NL80211_STA_INFO_TX_FAILED])
			e.tx_failed = nla_get_u32(si[NL80211_STA_INFO_TX_FAILED]);
		if (si[NL80211_STA_INFO_T_OFFSET])
			e.t_offset = nla_get_u64(si[NL80211_STA_INFO_T_OFFSET]);
		if (si[NL80211_STA_INFO_EXPECTED_THROUGHPUT])
			e.thr = nla_get_u32(si[NL80211_STA_INFO_EXPECTED_THROUGHPUT]);
		if (si[NL80211_STA_INFO_LLID])
			e.llid = nla_get_u16(si[NL80211_STA_INFO_LLID]);
		if (si[NL80211_STA_INFO_PLID])
			e.plid = nla_get_u16(si[NL80211_STA_INFO_PLID]);
		snprintf(e.plink_state, sizeof(e.plink_state), "%s",
			 plink_state(si[NL80211_STA_INFO_PLINK_STATE] ? nla_get_u8(si[NL80211_STA_INFO_PLINK_STATE]) : 255));
		snprintf(e.local_ps, sizeof(e.local_ps), "%s",
			 ps_mode(si[NL80211_STA_INFO_LOCAL_PM] ? nla_get_u32(si[NL80211_STA_INFO_LOCAL_PM]) : 0));
		snprintf(e.peer_ps, sizeof(e.peer_ps), "%s",
			 ps_mode(si[NL80211_STA_INFO_PEER_PM] ? nla_get_u32(si[NL80211_STA_INFO_PEER_PM]) : 0));
		snprintf(e.nonpeer_ps, sizeof(e.nonpeer_ps), "%s",
			 ps_mode(si[NL80211_STA_INFO_NONPEER_PM] ? nla_get_u32(si[NL80211_STA_INFO_NONPEER_PM]) : 0));
		if (si[NL80211_STA_INFO_STA_FLAGS]) {
			auto *f = static_cast<nl80211_sta_flag_update *>(nla_data(si[NL80211_STA_INFO_STA_FLAGS]));
			// A flag counts only if the kernel marks it as known in mask and as on in set; a bit
			// that is set but not in mask is not reported.
			auto has = [f](int bit) { return (f->mask & (1u << bit)) && (f->set & (1u << bit)); };
			if (has(NL80211_STA_FLAG_AUTHORIZED))
				e.flags |= RADIOINFO_STA_AUTHORIZED;
			if (has(NL80211_STA_FLAG_AUTHENTICATED))
				e.flags |= RADIOINFO_STA_AUTHENTICATED;
			if (has(NL80211_STA_FLAG_SHORT_PREAMBLE))
				e.flags |= RADIOINFO_STA_SHORT_PREAMBLE;
			if (has(NL80211_STA_FLAG_WME))
				e.flags |= RADIOINFO_STA_WME;
			if (has(NL80211_STA_FLAG_MFP))
				e.flags |= RADIOINFO_STA_MFP;
			if (has(NL80211_STA_FLAG_TDLS_PEER))
				e.flags |= RADIOINFO_STA_TDLS;
		}
		// The record is built on the stack and copied, so buf needs no alignment for this step.
		memcpy(buf + *len, &e, sizeof(e));
		*len += sizeof(e);
	});
	int noise;
	// Noise belongs to the interface rather than to a station, so it is fetched once after the
	// walk and written into the finished records. If it is unavailable, they keep 0.
	if (rc == 0 && n_noise(name, &noise) == 0)
		for (int off = 0; off < *len; off += sizeof(iw_station))
			reinterpret_cast<iw_station *>(buf + off)->noise = static_cast<int8_t>(noise);
	return rc;
}

int n_txpwrlist(const char *name, char *buf, int *len)
{
	int ch, max = -1;
	// With a known channel just that channel's limit counts, as limits differ between channels.
	// Without one, no channel filter is applied.
	bool have_ch = n_channel(name, &ch) == 0;
	*len = 0;
	(void)each_band(
		name, false, [](nlattr **) {},
		[&, seen_band = static_cast<nlattr **>(nullptr)](nlattr **b, nlattr **f) mutable {
			if (b == seen_band || !f[NL80211_FREQUENCY_ATTR_MAX_TX_POWER])
				return;
			int c = nl80211_freq2channel(static_cast<int>(nla_get_u32(f[NL80211_FREQUENCY_ATTR_FREQ])));
			if (have_ch && c != ch)
				return;
			max = static_cast<int>(nla_get_u32(f[NL80211_FREQUENCY_ATTR_MAX_TX_POWER])) / 100;
			seen_band = b;
		});
	iw_txpower e{};
	// No limit was found, so the placeholder record is returned and the list is not empty.
	if (max < 0) {
		e.dbm = 255;
		e.mw = 1;
		memcpy(buf, &e, sizeof(e));
		*len = sizeof(e);
		return 0;
	}
	// Offers each whole dBm from 0 up to the limit: a limit of 2000 hundredths gives 20 and thus
	// 21 records.
	for (int d = 0; d <= max && *len + static_cast<int>(sizeof(e)) <= RADIOINFO_BUFSIZE; d++) {
		e.dbm = static_cast<uint8_t>(d);
		e.mw = static_cast<uint16_t>(radioinfo_dbm2mw(d));
		memcpy(buf + *len, &e, sizeof(e));
		*len += sizeof(e);
	}
	return 0;
}

int n_freqlist(const char *name, char *buf, int *len)
{
	// Asks whether the kernel can split its wiphy reply, because a radio with many channels may
	// not fit into a single message.
	bool split = false;
	(void)nl80211_request(nullptr, NL80211_CMD_GET_PROTOCOL_FEATURES, false, nullptr, [&](nlattr **tb) {
		if (tb[NL80211_ATTR_PROTOCOL_FEATURES] &&
		    (nla_get_u32(tb[NL80211_ATTR_PROTOCOL_FEATURES]) & NL80211_PROTOCOL_FEATURE_SPLIT_WIPHY_DUMP))
			split = true;
		return NL_SKIP;
	});
	*len = 0;
	return each_band(
		name, split, [](nlattr **) {},
		[&](nlattr **, nlattr **f) {
			if (f[NL80211_FREQUENCY_ATTR_DISABLED] || *len + static_cast<int>(sizeof(iw_channel)) > RADIOINFO_BUFSIZE)
				return;
			iw_channel c{};
			c.mhz = nla_get_u32(f[NL80211_FREQUENCY_ATTR_FREQ]);
			c.channel = static_cast<uint8_t>(nl80211_freq2channel(static_cast<int>(c.mhz)));
			// A channel where transmission may not be initiated counts as restricted, unless it is
			// a radar channel: one with both attributes gets 0.
			c.restricted = f[NL80211_FREQUENCY_ATTR_NO_IR] && !f[NL80211_FREQUENCY_ATTR_RADAR];
			if (f[NL80211_FREQUENCY_ATTR_NO_10MHZ])
				c.flags |= RADIOINFO_FREQ_NO_10MHZ;
			if (f[NL80211_FREQUENCY_ATTR_NO_20MHZ])
				c.flags |= RADIOINFO_FREQ_NO_20MHZ;
			if (f[NL80211_FREQUENCY_ATTR_NO_HT40_PLUS])
				c.flags |= RADIOINFO_FREQ_NO_HT40PLUS;
			if (f[NL80211_FREQUENCY_ATTR_NO_HT40_MINUS])
				c.flags |= RADIOINFO_FREQ_NO_HT40MINUS;
			if (f[NL80211_FREQUENCY_ATTR_NO_80MHZ])
				c.flags |= RADIOINFO_FREQ_NO_80MHZ;
			if (f[NL80211_FREQUENCY_ATTR_NO_160MHZ])
				c.flags |= RADIOINFO_FREQ_NO_160MHZ;
			memcpy(buf + *len, &c, sizeof(c));
			*len += sizeof(c);
		});
}

int n_countrylist(const char *, char *buf, int *len)
{
	*len = 0;
	for (const iw_iso3166_entry *e = RADIOINFO_ISO3166_NAMES; e->iso3166; e++) {
		if (*len + static_cast<int>(sizeof(iw_country)) > RADIOINFO_BUFSIZE)
			break;
		iw_country c{};
		c.iso3166 = e->iso3166;
		// Unpacks the two letters, so 0x4445 gives 'D' and 'E'. The zeroed record supplies the
		// terminator.
		c.ccode[0] = static_cast<char>(e->iso3166 >> 8);
		c.ccode[1] = static_cast<char>(e->iso3166 & 0xff);
		memcpy(buf + *len, &c, sizeof(c));
		*len += sizeof(c);
	}
	return 0;
}

int n_survey(const char *name, char *buf, int *len)
{
	std::string ifname = nl80211_ifname(name);
	*len = 0;
	return nl80211_request(ifname.c_str(), NL80211_CMD_GET_SURVEY, true, nullptr, [&](nlattr **tb) {
		nlattr *si[NL80211_SURVEY_INFO_MAX + 1];
		if (!tb[NL80211_ATTR_SURVEY_INFO] ||
		    nla_parse_nested(si, NL80211_SURVEY_INFO_MAX, tb[NL80211_ATTR_SURVEY_INFO], nullptr) < 0 ||
		    *len + static_cast<int>(sizeof(iw_survey)) > RADIOINFO_BUFSIZE)
			return NL_SKIP;
		iw_survey s{};
		// A counter the driver does not supply reads as 0, so a zero time may also mean that it is
		// unknown.
		auto u64 = [&](int a) { return si[a] ? nla_get_u64(si[a]) : 0; };
		s.active_time = u64(NL80211_SURVEY_INFO_TIME);
		s.busy_time = u64(NL80211_SURVEY_INFO_TIME_BUSY);
		s.busy_time_ext = u64(NL80211_SURVEY_INFO_TIME_EXT_BUSY);
		s.rxtime = u64(NL80211_SURVEY_INFO_TIME_RX);
		s.txtime = u64(NL80211_SURVEY_INFO_TIME_TX);
		if (si[NL80211_SURVEY_INFO_FREQUENCY])
			s.mhz = nla_get_u32(si[NL80211_SURVEY_INFO_FREQUENCY]);
		if (si[NL80211_SURVEY_INFO_NOISE])
			s.noise = static_cast<int8_t>(nla_get_u8(si[NL80211_SURVEY_INFO_NOISE]));
		memcpy(buf + *len, &s, sizeof(s));
		*len += sizeof(s);
		return NL_SKIP;
	});
}

int n_lookup_phy(const char *section, char *buf)
{
	// Takes a configuration section name and returns the kernel's phy name; index 0 is valid, so
	// only negative values mean failure.
	int idx = nl80211_phy_index(section);
	if (idx < 0)
		return -1;
	sprintf(buf, "phy%d", idx);
	return 0;
}

// The scan results of the interface as iw_scan_result entries.
int dump_scan(const char *ifname, char *buf, int *len)
{
	*len = 0;
	return nl80211_request(ifname, NL80211_CMD_GET_SCAN, true, nullptr, [&](nlattr **tb) {
		nlattr *bss[NL80211_BSS_MAX + 1];
		if (!tb[NL80211_ATTR_BSS] || nla_parse_nested(bss, NL80211_BSS_MAX, tb[NL80211_ATTR_BSS], nullptr) < 0 ||
		    *len + static_cast<int>(sizeof(iw_scan_result)) > RADIOINFO_BUFSIZE)
			return NL_SKIP;
		iw_scan_result r{};
		if (bss[NL80211_BSS_BSSID])
			memcpy(r.mac, nla_data(bss[NL80211_BSS_BSSID]), 6);
		uint16_t caps = bss[NL80211_BSS_CAPABILITY] ? nla_get_u16(bss[NL80211_BSS_CAPABILITY]) : 0;
		// From the capability bits: 0x02 marks an ad-hoc cell, 0x01 an access point, and a BSS
		// with neither is taken as mesh.
		r.mode = (caps & 0x02) ? RADIOINFO_OPMODE_ADHOC : (caps & 0x01) ? RADIOINFO_OPMODE_MASTER
										 : RADIOINFO_OPMODE_MESHPOINT;
		if (bss[NL80211_BSS_FREQUENCY])
			r.channel = static_cast<uint8_t>(nl80211_freq2channel(static_cast<int>(nla_get_u32(bss[NL80211_BSS_FREQUENCY]))));
		// Hundredths of a dBm, so -6000 becomes -60, then 196 in the unsigned field. For the
		// quality, signals stronger than -40 count as -40.
		int sig = bss[NL80211_BSS_SIGNAL_MBM] ? static_cast<int32_t>(nla_get_u32(bss[NL80211_BSS_SIGNAL_MBM])) / 100 : 0;
		r.signal = static_cast<uint8_t>(sig);
		r.quality = static_cast<uint8_t>(nl80211_quality(sig < -40 ? sig : -40));
		r.quality_max = 70;
		// The privacy bit says that some encryption is used, but not which; the elements below may
		// refine it.
		r.crypto.enabled = (caps & 0x10) != 0;
		bool ssid_set = false;
		if (nlattr *ies = bss[NL80211_BSS_INFORMATION_ELEMENTS]) {
			auto *p = static_cast<const uint8_t *>(nla_data(ies));
			int left = nla_len(ies);
			while (left >= 2 && p[1] + 2 <= left) {
				// Id 0 is the SSID and 114 the mesh id. The first one wins, so an empty SSID
				// element followed by a mesh id leaves the name empty. The zeroed record
				// terminates a 32-byte name.
				if ((p[0] == 0 || p[0] == 114) && !ssid_set) {
					memcpy(r.ssid, p + 2, p[1] > 32 ? 32 : p[1]);
					ssid_set = true;
				} else if (p[0] == 48) {
					radioinfo_parse_rsn(&r.crypto, p + 2, p[1], RADIOINFO_CIPHER_CCMP, RADIOINFO_KMGMT_8021x);
				} else if (p[0] == 221 && p[1] >= 4 && p[2] == 0x00 && p[3] == 0x50 && p[4] == 0xF2 && p[5] == 1) {
					radioinfo_parse_rsn(&r.crypto, p + 6, static_cast<uint8_t>(p[1] - 4), RADIOINFO_CIPHER_TKIP,
							    RADIOINFO_KMGMT_PSK);
				}
				left -= p[1] + 2;
				p += p[1] + 2;
			}
		}
		// Privacy without an RSN or WPA version means WEP. A beacon does not tell key size or
		// authentication method, so both of each are set.
		if (r.crypto.enabled && !r.crypto.wpa_version) {
			r.crypto.auth_algs = RADIOINFO_AUTH_OPEN | RADIOINFO_AUTH_SHARED;
			r.crypto.pair_ciphers = RADIOINFO_CIPHER_WEP40 | RADIOINFO_CIPHER_WEP104;
		}
		memcpy(buf + *len, &r, sizeof(r));
		*len += sizeof(r);
		return NL_SKIP;
	});
}

int direct_scan(const char *ifname, char *buf, int *len)
{
	// The scan has to finish before the dump, which reads the results the kernel has stored.
	if (nl80211_scan(ifname, SCAN_WAIT_MS) < 0)
		return -1;
	return dump_scan(ifname, buf, len);
}

int n_scanlist(const char *name, char *buf, int *len);

// Scans through a temporary station interface on the same radio, for interfaces that cannot scan
// themselves. Once created, it is deleted on both paths, whatever the scan returned.
int scan_via_temp(const char *ifname, char *buf, int *len)
{
	std::string tmp = std::string("tmp.") + ifname;
	// Linux interface names hold at most 15 characters and a terminator, so a longer name is cut.
	if (tmp.size() > 15)
		tmp.resize(15);
	int phy = nl80211_phy_index(ifname);
	if (phy < 0)
		return -1;
	if (nl80211_request(ifname, NL80211_CMD_NEW_INTERFACE, false,
			    [&](nl_msg *m) {
				    return nla_put_u32(m, NL80211_ATTR_IFTYPE, NL80211_IFTYPE_STATION) < 0 ||
						   nla_put_string(m, NL80211_ATTR_IFNAME, tmp.c_str()) < 0
					       ? -1
					       : 0;
			    },
			    nullptr) < 0)
		return -1;
	char path[96];
	snprintf(path, sizeof(path), "/proc/sys/net/ipv6/conf/%s/disable_ipv6", tmp.c_str());
	if (FILE *f = fopen(path, "we")) {
		fputs("0\n", f);
		fclose(f);
	}
	radioinfo_ifmac(tmp.c_str());
	int rc;
	if (radioinfo_ifup(tmp.c_str())) {
		rc = direct_scan(tmp.c_str(), buf, len);
		radioinfo_ifdown(tmp.c_str());
	} else {
		// Some radios cannot run both interfaces at once. The original one is taken down for the
		// scan and brought up again afterwards, which interrupts its traffic.
		radioinfo_ifdown(ifname);
		radioinfo_ifup(tmp.c_str());
		rc = direct_scan(tmp.c_str(), buf, len);
		radioinfo_ifdown(tmp.c_str());
		radioinfo_ifup(ifname);
		std::string phyname = phyname_of(ifname);
		snprintf(path, sizeof(path), "/var/run/wifi-%s.pid", phyname.c_str());
		if (FILE *f = fopen(path, "re")) {
			int pid;
			// The process in the pid file is signalled because its interface went down and up.
			// Values up to 1 are refused: 0 and negative numbers would address process groups, and
			// 1 is init.
			if (fscanf(f, "%d", &pid) == 1 && pid > 1)
				kill(pid, SIGHUP);
			fclose(f);
		}
	}
	(void)nl80211_request(tmp.c_str(), NL80211_CMD_DEL_INTERFACE, false, nullptr, nullptr);
	return rc;
}

int n_scanlist(const char *name, char *buf, int *len)
{
	*len = 0;
	if (strncmp(name, "radio", 5) == 0) {
		std::string ifname = nl80211_ifname(name);
		// Comparing the names stops the recursion when a radio name resolves to itself.
		if (ifname != name)
			return n_scanlist(ifname.c_str(), buf, len);
	}
	// The station daemon is asked first. A result of 0 bytes is a valid empty list, and only a
	// negative value leads on to scanning directly.
	int n = nl80211_sta_scan(name, buf, RADIOINFO_BUFSIZE);
	if (n >= 0) {
		*len = n;
		return 0;
	}
	int mode;
	// radioinfo_ifup stands last in the condition because it changes the interface, so it runs
	// only for the four modes listed. If this scan fails, the steps below still get their turn.
	if (get_mode(name, &mode) == 0 &&
	    (mode == RADIOINFO_OPMODE_MASTER || mode == RADIOINFO_OPMODE_ADHOC || mode == RADIOINFO_OPMODE_CLIENT ||
	     mode == RADIOINFO_OPMODE_MONITOR) &&
	    radioinfo_ifup(name)) {
		if (direct_scan(name, buf, len) == 0)
			return 0;
	}
	// A name that already has the temporary prefix is scanned as it is, so no second temporary
	// interface is stacked on it.
	if (strncmp(name, "tmp.", 4) == 0) {
		if (!radioinfo_ifup(name))
			return -1;
		int rc = direct_scan(name, buf, len);
		radioinfo_ifdown(name);
		return rc;
	}
	return scan_via_temp(name, buf, len);
}

void n_close(void)
{
	nl80211_release();
}

int n_mode(const char *name, int *out)
{
	// Reduces the various negative error codes to -1 for callers of the table.
	return get_mode(name, out) < 0 ? -1 : 0;
}

} // namespace

// Filled by position, so the order must match radioinfo_ops exactly. Many neighbours share a
// signature, and swapping two of them would compile without complaint.
extern "C" const radioinfo_ops nl80211_ops = {
	"nl80211", n_probe, n_mode, n_channel, n_frequency, n_frequency_offset, n_txpower, n_txpower_offset,
	n_bitrate, n_signal, n_noise, n_quality, n_quality_max, n_mbssid_support, n_hwmodelist, n_htmodelist,
	n_ssid, n_bssid, n_country, n_hardware_id, n_hardware_name, n_encryption, n_phyname, n_assoclist,
	n_txpwrlist, n_scanlist, n_freqlist, n_countrylist, n_survey, n_lookup_phy, n_close,
};
