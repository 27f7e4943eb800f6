// radioinfo_wext: the Wireless Extensions backend over the shared ioctl socket.
#include "radioinfo.h"
#include "radioinfo_sysfs.h"

#include <linux/wireless.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Fills in the interface name, so callers set only the request's union. A "mon." prefix is
// dropped: "mon.wlan0" queries "wlan0".
int wext_ioctl(const char *ifname, unsigned long cmd, iwreq *wrq)
{
	if (!strncmp(ifname, "mon.", 4))
		ifname += 4;
	snprintf(wrq->ifr_name, IFNAMSIZ, "%s", ifname);
	return radioinfo_ioctl(cmd, wrq);
}

// The value is m * 10^e Hz. With e of 6, m is already MHz; m = 241200000 with e = 1 gives 2412.
int freq_mhz(const iw_freq *f)
{
	if (f->e == 6)
		return f->m;
	return static_cast<int>(f->m * pow(10, f->e) / 1000000);
}

bool get_range(const char *ifname, iw_range *r)
{
	iwreq wrq{};
	*r = {};
	wrq.u.data.pointer = r;
	wrq.u.data.length = sizeof(*r);
	return wext_ioctl(ifname, SIOCGIWRANGE, &wrq) >= 0;
}

// Nonzero means the interface answers, unlike the getters below, which return 0 on success and -1
// on failure.
int w_probe(const char *ifname)
{
	iwreq wrq{};
	return wext_ioctl(ifname, SIOCGIWNAME, &wrq) >= 0;
}

int w_mode(const char *ifname, int *out)
{
	iwreq wrq{};
	*out = 0;
	if (wext_ioctl(ifname, SIOCGIWMODE, &wrq) < 0)
		return -1;
	// Modes not listed still succeed, with *out left at 0.
	switch (wrq.u.mode) {
	case 1: *out = RADIOINFO_OPMODE_ADHOC; break;
	case 2: *out = RADIOINFO_OPMODE_CLIENT; break;
	case 3: *out = RADIOINFO_OPMODE_MASTER; break;
	case 6: *out = RADIOINFO_OPMODE_MONITOR; break;
	}
	return 0;
}

int w_frequency(const char *ifname, int *out)
{
	iwreq wrq{};
	*out = 0;
	if (wext_ioctl(ifname, SIOCGIWFREQ, &wrq) < 0)
		return -1;
	// Drivers may report either a frequency or a bare channel number here; anything under 1000 is
	// taken as a channel and looked up in the range table, so 6 becomes 2437 where the driver
	// lists it.
	if (wrq.u.freq.m >= 1000) {
		*out = freq_mhz(&wrq.u.freq);
		return 0;
	}
	iw_range r;
	if (!get_range(ifname, &r))
		return -1;
	for (int i = 0; i < r.num_frequency; i++)
		if (r.freq[i].i == wrq.u.freq.m) {
			*out = freq_mhz(&r.freq[i]);
			return 0;
		}
	return -1;
}

int w_channel(const char *ifname, int *out)
{
	iwreq wrq{};
	*out = 0;
	if (wext_ioctl(ifname, SIOCGIWFREQ, &wrq) < 0)
		return -1;
	if (wrq.u.freq.m < 1000) {
		*out = wrq.u.freq.m;
		return 0;
	}
	iw_range r;
	if (!get_range(ifname, &r))
		return -1;
	// Compares in MHz because one frequency can be encoded with different m and e pairs.
	int mhz = freq_mhz(&wrq.u.freq);
	for (int i = 0; i < r.num_frequency; i++)
		if (freq_mhz(&r.freq[i]) == mhz) {
			*out = r.freq[i].i;
			return 0;
		}
	return -1;
}

// Clears the result before failing, whereas w_unsupported leaves the caller's variable untouched.
int w_zero_fail(const char *, int *out)
{
	*out = 0;
	return -1;
}

int w_unsupported(const char *, int *)
{
	return -1;
}

// Readings flagged as milliwatts are converted, so 100 becomes 20; others pass through unchanged.
int w_txpower(const char *ifname, int *out)
{
	iwreq wrq{};
	*out = 0;
	if (wext_ioctl(ifname, SIOCGIWTXPOW, &wrq) < 0)
		return -1;
	*out = (wrq.u.txpower.flags & IW_TXPOW_MWATT) ? radioinfo_mw2dbm(wrq.u.txpower.value) : wrq.u.txpower.value;
	return 0;
}

// The driver reports bit/s and the result is kbit/s: 54000000 becomes 54000.
int w_bitrate(const char *ifname, int *out)
{
	iwreq wrq{};
	*out = 0;
	if (wext_ioctl(ifname, SIOCGIWRATE, &wrq) < 0)
		return -1;
	*out = wrq.u.bitrate.value / 1000;
	return 0;
}

bool get_stats(const char *ifname, iw_statistics *s)
{
	iwreq wrq{};
	*s = {};
	wrq.u.data.pointer = s;
	wrq.u.data.length = sizeof(*s);
	// Asks the driver to clear its "updated" flags once the statistics are read.
	wrq.u.data.flags = 1;
	return wext_ioctl(ifname, SIOCGIWSTATS, &wrq) >= 0;
}

// The level is an unsigned byte. When flagged as dBm it holds the negative value plus 256, so 196
// means -60; otherwise it is returned raw. w_noise does the same.
int w_signal(const char *ifname, int *out)
{
	iw_statistics s;
	*out = 0;
	if (!get_stats(ifname, &s))
		return -1;
	*out = (s.qual.updated & IW_QUAL_DBM) ? s.qual.level - 256 : s.qual.level;
	return 0;
}

int w_noise(const char *ifname, int *out)
{
	iw_statistics s;
	*out = 0;
	if (!get_stats(ifname, &s))
		return -1;
	*out = (s.qual.updated & IW_QUAL_DBM) ? s.qual.noise - 256 : s.qual.noise;
	return 0;
}

int w_quality(const char *ifname, int *out)
{
	iw_statistics s;
	*out = 0;
	if (!get_stats(ifname, &s))
		return -1;
	*out = s.qual.qual;
	return 0;
}

// Gives the top of the scale on which w_quality reports.
int w_quality_max(const char *ifname, int *out)
{
	iw_range r;
	*out = 0;
	if (!get_range(ifname, &r))
		return -1;
	*out = r.max_qual.qual;
	return 0;
}

// Inferred from channel numbers alone: below 15 counts as B and G, the rest as A.
int w_hwmodelist(const char *ifname, int *out)
{
	iw_range r;
	*out = 0;
	if (!get_range(ifname, &r))
		return -1;
	for (int i = 0; i < r.num_frequency; i++)
		*out |= r.freq[i].i < 15 ? RADIOINFO_80211_B | RADIOINFO_80211_G : RADIOINFO_80211_A;
	return 0;
}

int w_ssid(const char *ifname, char *out)
{
	iwreq wrq{};
	char buf[IW_ESSID_MAX_SIZE + 1] = {};
	wrq.u.essid.pointer = buf;
	wrq.u.essid.length = IW_ESSID_MAX_SIZE;
	out[0] = 0;
	if (wext_ioctl(ifname, SIOCGIWESSID, &wrq) < 0)
		return -1;
	// Copies all 33 bytes, so out needs that much room even for a short name.
	memcpy(out, buf, 33);
	out[32] = 0;
	return 0;
}

// out needs 18 bytes: 17 characters and the terminator.
int w_bssid(const char *ifname, char *out)
{
	iwreq wrq{};
	out[0] = 0;
	if (wext_ioctl(ifname, SIOCGIWAP, &wrq) < 0)
		return -1;
	auto *m = reinterpret_cast<const uint8_t *>(wrq.u.ap_addr.sa_data);
	sprintf(out, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
	return 0;
}

int w_country(const char *, char *out)
{
	strcpy(out, "00");
	return 0;
}

// buf must be large enough and aligned for an iw_hardware_id. It is overwritten even when the
// result is -1.
int w_hardware_id(const char *ifname, char *buf)
{
	auto *id = reinterpret_cast<iw_hardware_id *>(buf);
	return radioinfo_sysfs_ids(std::string("/sys/class/net/") + ifname + "/device/", id) ? 0 : -1;
}

int w_hardware_name(const char *, char *out)
{
	strcpy(out, "Generic WEXT");
	return 0;
}

int w_no_text(const char *, char *)
{
	return -1;
}

// Returns the interface name itself; out must hold IFNAMSIZ bytes.
int w_phyname(const char *ifname, char *out)
{
	snprintf(out, IFNAMSIZ, "%s", ifname);
	return 0;
}

int w_no_list(const char *, char *, int *)
{
	return -1;
}

// Packs iw_txpower records into buf and counts bytes, not entries, in *len. Relative power levels
// are refused because they convert to neither dBm nor mW.
int w_txpwrlist(const char *ifname, char *buf, int *len)
{
	iw_range r;
	*len = 0;
	if (!get_range(ifname, &r) || r.num_txpower < 1 || r.num_txpower > 8 || (r.txpower_capa & IW_TXPOW_RELATIVE))
		return -1;
	for (int i = 0; i < r.num_txpower; i++) {
		iw_txpower e{};
		if (r.txpower_capa & IW_TXPOW_MWATT) {
			e.dbm = static_cast<uint8_t>(radioinfo_mw2dbm(r.txpower[i]));
			e.mw = static_cast<uint16_t>(r.txpower[i]);
		} else {
			e.dbm = static_cast<uint8_t>(r.txpower[i]);
			e.mw = static_cast<uint16_t>(radioinfo_dbm2mw(r.txpower[i]));
		}
		memcpy(buf + *len, &e, sizeof(e));
		*len += sizeof(e);
	}
	return 0;
}

int w_freqlist(const char *ifname, char *buf, int *len)
{
	iw_range r;
	*len = 0;
	if (!get_range(ifname, &r))
		return -1;
	for (int i = 0; i < r.num_frequency; i++) {
		iw_channel c{};
		c.channel = static_cast<uint8_t>(r.freq[i].i);
		c.mhz = static_cast<uint32_t>(freq_mhz(&r.freq[i]));
		memcpy(buf + *len, &c, sizeof(c));
		*len += sizeof(c);
	}
	return 0;
}

// Monotonic time keeps the scan deadline unaffected by changes to the wall clock.
long now_ms()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Parses a Wireless Extensions event stream into scan entries.
int parse_scan(const char *ifname, const uint8_t *data, int size, char *buf, int *len)
{
	iw_range r;
	bool have_range = get_range(ifname, &r);
	// Null until the first SIOCGIWAP event opens an entry; the later events fill in that entry,
	// and any that come before it are skipped.
	iw_scan_result *cur = nullptr;
	int off = 0;
	*len = 0;
	while (off + static_cast<int>(IW_EV_LCP_PK_LEN) <= size) {
		iw_event ev;
		memcpy(&ev, data + off, IW_EV_LCP_PK_LEN);
		// Stops at a length that is too short or runs past the data. A length of 0 would otherwise
		// never advance off.
		if (ev.len < IW_EV_LCP_PK_LEN || off + ev.len > size)
			break;
		const uint8_t *payload = data + off + IW_EV_LCP_PK_LEN;
		int plen = ev.len - IW_EV_LCP_PK_LEN;
		switch (ev.cmd) {
		case SIOCGIWAP:
			// When the output is full, the entries gathered so far are still returned as a
			// success.
			if (*len + static_cast<int>(sizeof(iw_scan_result)) > RADIOINFO_BUFSIZE)
				return 0;
			cur = reinterpret_cast<iw_scan_result *>(buf + *len);
			*cur = {};
			*len += sizeof(iw_scan_result);
			if (plen >= static_cast<int>(sizeof(sockaddr)))
				memcpy(cur->mac, reinterpret_cast<const sockaddr *>(payload)->sa_data, 6);
			break;
		case SIOCGIWESSID:
			if (cur && plen >= 4) {
				uint16_t l;
				memcpy(&l, payload, 2);
				// The 16-bit length comes first and the text starts at offset 4, after the flags.
				// It is capped at 32 bytes.
				int n = l > 32 ? 32 : l;
				if (4 + n <= plen)
					memcpy(cur->ssid, payload + 4, n);
			}
			break;
		case SIOCGIWMODE:
			if (cur && plen >= 4) {
				uint32_t m;
				memcpy(&m, payload, 4);
				cur->mode = m == 1 ? RADIOINFO_OPMODE_ADHOC : (m == 2 || m == 3) ? RADIOINFO_OPMODE_MASTER : 0;
			}
			break;
		case SIOCGIWFREQ:
			if (cur && plen >= static_cast<int>(sizeof(iw_freq))) {
				iw_freq f;
				memcpy(&f, payload, sizeof(f));
				// As in w_channel, small values are channels. A frequency needs the range table,
				// and without a match the channel stays 0.
				if (f.m < 1000) {
					cur->channel = static_cast<uint8_t>(f.m);
				} else if (have_range) {
					for (int i = 0; i < r.num_frequency; i++)
						if (freq_mhz(&r.freq[i]) == freq_mhz(&f))
							cur->channel = static_cast<uint8_t>(r.freq[i].i);
				}
			}
			break;
		case IWEVQUAL:
			if (cur && plen >= static_cast<int>(sizeof(iw_quality))) {
				iw_quality q;
				memcpy(&q, payload, sizeof(q));
				cur->quality = q.qual;
				cur->signal = q.level;
			}
			break;
		case SIOCGIWENCODE:
			if (cur && plen >= 4) {
				uint16_t flags;
				memcpy(&flags, payload + 2, 2);
				cur->crypto.enabled = !(flags & IW_ENCODE_DISABLED);
			}
			break;
		case IWEVGENIE:
			if (cur && plen >= 4) {
				uint16_t l;
				memcpy(&l, payload, 2);
				const uint8_t *ie = payload + 4;
				// Trusts neither length alone: the smaller of the stated size and the bytes
				// present limits the walk.
				int left = l < plen - 4 ? l : plen - 4;
				while (left >= 2 && ie[1] + 2 <= left) {
					// Element 48 is RSN; 221 with 00:50:F2 and type 1 is WPA. The latter's body
					// starts 4 bytes later, past OUI and type, so a length of 22 passes 18 bytes
					// on.
					if (ie[0] == 48)
						radioinfo_parse_rsn(&cur->crypto, ie + 2, ie[1], RADIOINFO_CIPHER_CCMP, RADIOINFO_KMGMT_8021x);
					else if (ie[0] == 221 && ie[1] >= 4 && ie[2] == 0 && ie[3] == 0x50 && ie[4] == 0xF2 && ie[5] == 1)
						radioinfo_parse_rsn(&cur->crypto, ie + 6, static_cast<uint8_t>(ie[1] - 4),
								    RADIOINFO_CIPHER_TKIP, RADIOINFO_KMGMT_PSK);
					left -= ie[1] + 2;
					ie += ie[1] + 2;
				}
			}
			break;
		}
		off += ev.len;
	}
	return 0;
}

// Starts a scan, then polls for results for up to 15 seconds, first after 250 ms and then every
// 100 ms. EAGAIN means the scan is still running; other errors except E2BIG end it.
int w_scanlist(const char *ifname, char *buf, int *len)
{
	iwreq wrq{};
	*len = 0;
	if (wext_ioctl(ifname, SIOCSIWSCAN, &wrq) < 0)
		return -1;
	std::vector<uint8_t> data(4096);
	long deadline = now_ms() + 15000;
	int wait = 250;
	while (now_ms() < deadline) {
		timeval tv{0, wait * 1000};
		// With no descriptors, select only sleeps. It may modify tv, which is why tv is rebuilt
		// each round.
		select(0, nullptr, nullptr, nullptr, &tv);
		wait = 100;
		iwreq g{};
		g.u.data.pointer = data.data();
		g.u.data.length = static_cast<uint16_t>(data.size() > 0xffff ? 0xffff : data.size());
		if (wext_ioctl(ifname, SIOCGIWSCAN, &g) == 0)
			return parse_scan(ifname, data.data(), g.u.data.length, buf, len);
		if (errno == E2BIG) {
			// The request's length field has 16 bits, so doubling from 4096 ends at 65536, offered
			// as 0xffff; if that is too small, the scan fails.
			if (data.size() >= 0xffff)
				return -1;
			data.resize(data.size() * 2);
			continue;
		}
		if (errno != EAGAIN)
			return -1;
	}
	return -1;
}

// Nothing to release here: the socket is shared and radioinfo_close closes it.
void w_close(void)
{
}

} // namespace

// Filled by position, and many slots share a signature, so the compiler won't catch two swapped
// entries. The two null slots must be tested before being called.
extern "C" const radioinfo_ops wext_ops = {
	"wext", w_probe, w_mode, w_channel, w_frequency, w_zero_fail, w_txpower, w_zero_fail,
	w_bitrate, w_signal, w_noise, w_quality, w_quality_max, w_unsupported, w_hwmodelist, w_unsupported,
	w_ssid, w_bssid, w_country, w_hardware_id, w_hardware_name, w_no_text, w_phyname, w_no_list,
	w_txpwrlist, w_scanlist, w_freqlist, w_no_list, nullptr, nullptr, w_close,
};
