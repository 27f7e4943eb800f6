// radioinfo_util: backend selection, the shared ioctl socket, unit conversions, hardware lookup and RSN parsing.
#include "radioinfo.h"
#include "radioinfo_sysfs.h"

#include "qconf/libqconf.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Opened by the first radioinfo_ioctl call and put back to -1 by radioinfo_close, after which
// another call simply opens it again.
int ioctl_socket = -1;

// Reads the current flags and changes just two bits, so the interface's other flags survive the
// write. The same ifr carries the name into both ioctls.
bool set_flags(const char *ifname, bool up)
{
	ifreq ifr{};
	snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", ifname);
	if (radioinfo_ioctl(SIOCGIFFLAGS, &ifr) < 0)
		return false;
	if (up)
		ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
	else
		ifr.ifr_flags &= ~(IFF_UP | IFF_RUNNING);
	return radioinfo_ioctl(SIOCSIFFLAGS, &ifr) == 0;
}

// unique_ptr skips its deleter for a null pointer, so a failed fopen never reaches fclose.
struct file_close {
	void operator()(FILE *f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_close>;

// Copies the bytes because p + off may be unaligned; the result is in host byte order.
uint16_t word_at(const uint8_t *p, size_t off)
{
	uint16_t w;
	memcpy(&w, p + off, 2);
	return w;
}

uint16_t swap16(uint16_t v)
{
	return static_cast<uint16_t>((v >> 8) | (v << 8));
}

bool ralink_chip(uint16_t id)
{
	static const uint16_t ids[] = {0x3050, 0x3051, 0x3052, 0x5030, 0x5130, 0x5230, 0x3350, 0x3352,
				       0x5033, 0x5233, 0x3662, 0x6236, 0x3883, 0x8338, 0x5350, 0x5053};
	for (uint16_t i : ids)
		if (i == id)
			return true;
	return false;
}

bool mediatek_chip(uint16_t id)
{
	static const uint16_t ids[] = {0x7620, 0x7628, 0x2076, 0x2876, 0x7688, 0x8876};
	for (uint16_t i : ids)
		if (i == id)
			return true;
	return false;
}

// Identity from one 4 KiB block of calibration data; false when it holds none.
bool id_from_block(const uint8_t *b, iw_hardware_id *id)
{
	uint16_t w0 = word_at(b, 0), w1 = word_at(b, 2);
	if (w0 == 0xA55A || w0 == 0x5AA5) {
		*id = {word_at(b, 0x1A), word_at(b, 0x1C), word_at(b, 0x26), word_at(b, 0x28)};
		return true;
	}
	// This layout stores each pair the other way round: the higher offset is read first, unlike
	// the block above.
	if (w0 == 0x3533 && w1 == 0x3131) {
		*id = {word_at(b, 0xFA), word_at(b, 0xF8), word_at(b, 0x108), word_at(b, 0x106)};
		return true;
	}
	if (ralink_chip(w0)) {
		uint16_t dev = w0;
		// The table lists chips in both byte orders, and this test finds the swapped ones: 0x5030
		// has the digit 3 and becomes 0x3050, while 0x5053 is caught by its low byte and becomes
		// 0x5350. Check any new table entry against it.
		if (((dev >> 4) & 0xf) == 3 || (dev & 0xff) == 0x53)
			dev = swap16(dev);
		*id = {0x1814, dev, 0x1814, static_cast<uint16_t>((word_at(b, 0x34) >> 8) & 0xf)};
		return true;
	}
	if (mediatek_chip(w0)) {
		// Unswapped ids start with 0x76, so 0x76 in the low byte means swapped bytes: 0x2076
		// becomes 0x7620.
		uint16_t dev = (w0 & 0xff) == 0x76 ? swap16(w0) : w0;
		*id = {0x14C3, dev, 0x14C3, 0};
		return true;
	}
	return false;
}

// Adds one 4-byte suite selector, three bytes of OUI and one of type, to c. With both flags false
// it counts as key management. Bits are only ORed in, so duplicates are harmless, and unknown
// types add nothing.
void add_suite(iw_crypto *c, const uint8_t *s, uint8_t version, bool cipher_group, bool cipher_pair)
{
	bool ours = (s[0] == 0x00 && s[1] == 0x0F && s[2] == 0xAC) || (s[0] == 0x00 && s[1] == 0x50 && s[2] == 0xF2);
	if (!ours)
		return;
	if (cipher_group || cipher_pair) {
		uint8_t bit = 0;
		switch (s[3]) {
		case 0: bit = RADIOINFO_CIPHER_NONE; break;
		case 1: bit = RADIOINFO_CIPHER_WEP40; break;
		case 2: bit = RADIOINFO_CIPHER_TKIP; break;
		case 4: bit = RADIOINFO_CIPHER_CCMP; break;
		case 5: bit = RADIOINFO_CIPHER_WEP104; break;
		}
		if (cipher_group)
			c->group_ciphers |= bit;
		if (cipher_pair)
			c->pair_ciphers |= bit;
		return;
	}
	// Types 1 and 2 occur in WPA and WPA2 alike, so they take the caller's version, while the
	// later ones imply WPA3. An RSN list holding 2 and 8 therefore sets both the WPA2 and WPA3
	// bits.
	switch (s[3]) {
	case 1: c->auth_suites |= RADIOINFO_KMGMT_8021x; c->wpa_version |= version; break;
	case 2: c->auth_suites |= RADIOINFO_KMGMT_PSK; c->wpa_version |= version; break;
	case 8: c->auth_suites |= RADIOINFO_KMGMT_SAE; c->wpa_version |= RADIOINFO_WPA3; break;
	case 11: case 12: c->auth_suites |= RADIOINFO_KMGMT_8021x; c->wpa_version |= RADIOINFO_WPA3; break;
	case 18: c->auth_suites |= RADIOINFO_KMGMT_OWE; c->wpa_version |= RADIOINFO_WPA3; break;
	}
}

} // namespace

qconf_context *qconf_ctx = nullptr;

bool radioinfo_sysfs_ids(const std::string &dir, iw_hardware_id *id)
{
	// A file that is absent or unparsable leaves the field at the 0 set below, which the final
	// check relies on.
	auto read = [&dir](const char *file, uint16_t *v) {
		file_ptr f(fopen((dir + file).c_str(), "re"));
		unsigned x = 0;
		if (f && fscanf(f.get(), "%x", &x) == 1)
			*v = static_cast<uint16_t>(x);
	};
	*id = {};
	read("vendor", &id->vendor_id);
	read("device", &id->device_id);
	read("subsystem_vendor", &id->subsystem_vendor_id);
	read("subsystem_device", &id->subsystem_device_id);
	return id->vendor_id && id->device_id;
}

extern "C" {

// Probe order is the preference: an interface that answers to both backends gets nl80211.
const radioinfo_ops *radioinfo_backend(const char *ifname)
{
	if (nl80211_ops.probe(ifname))
		return &nl80211_ops;
	if (wext_ops.probe(ifname))
		return &wext_ops;
	return nullptr;
}

const char *radioinfo_type(const char *ifname)
{
	const radioinfo_ops *ops = radioinfo_backend(ifname);
	return ops ? ops->name : nullptr;
}

const radioinfo_ops *radioinfo_backend_by_name(const char *name)
{
	if (strcmp(name, nl80211_ops.name) == 0)
		return &nl80211_ops;
	if (strcmp(name, wext_ops.name) == 0)
		return &wext_ops;
	return nullptr;
}

// The socket goes last, because a radioinfo_ioctl call made after radioinfo_close would open it
// again.
void radioinfo_finish(void)
{
	nl80211_ops.close();
	wext_ops.close();
	radioinfo_close();
}

int radioinfo_ioctl(unsigned long cmd, void *arg)
{
	if (ioctl_socket < 0) {
		ioctl_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		if (ioctl_socket < 0)
			return -1;
	}
	return ioctl(ioctl_socket, cmd, arg);
}

void radioinfo_close(void)
{
	if (ioctl_socket >= 0)
		close(ioctl_socket);
	ioctl_socket = -1;
}

// Multiplies by 10 for each whole 10 dB and by 10^0.1 for each remaining dB, then truncates: 20
// gives 100 and 23 gives 199. Zero or negative dBm gives 1.
int radioinfo_dbm2mw(int dbm)
{
	if (dbm <= 0)
		return 1;
	double res = 1.0;
	for (int i = 0; i < dbm / 10; i++)
		res *= 10;
	for (int i = 0; i < dbm % 10; i++)
		res *= 1.2589254;
	return static_cast<int>(res);
}

// Inverse of radioinfo_dbm2mw, rounding up to a whole dB: 150 mW gives 22. Values of 1 or less
// give 0.
int radioinfo_mw2dbm(int mw)
{
	double fin = mw;
	int res = 0;
	while (fin > 10.0) {
		res += 10;
		fin /= 10.0;
	}
	// The margin above 1.0 absorbs the rounded factor. For 100 mW, ten divisions leave slightly
	// more than 1, and a plain 1.0 limit would return 21 instead of 20.
	while (fin > 1.000001) {
		res += 1;
		fin /= 1.2589254;
	}
	return res;
}

int radioinfo_ifup(const char *ifname)
{
	return set_flags(ifname, true);
}

int radioinfo_ifdown(const char *ifname)
{
	return set_flags(ifname, false);
}

// Sets the locally administered bit and bumps the next two bytes, so 00:11:22 becomes 02:12:23. A
// byte of 0xFF wraps to 0 without carry. Returns 1 on success and 0 on failure.
int radioinfo_ifmac(const char *ifname)
{
	ifreq ifr{};
	snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", ifname);
	if (radioinfo_ioctl(SIOCGIFHWADDR, &ifr) < 0)
		return 0;
	auto *a = reinterpret_cast<uint8_t *>(ifr.ifr_hwaddr.sa_data);
	a[0] |= 0x02;
	a[1]++;
	a[2]++;
	return radioinfo_ioctl(SIOCSIFHWADDR, &ifr) == 0;
}

// The result points to static storage that the next successful lookup overwrites. The first
// matching line wins, so specific entries must precede wildcard ones.
iw_hardware_entry *radioinfo_hardware(const iw_hardware_id *id)
{
	static iw_hardware_entry e;
	file_ptr f(fopen("/usr/share/libradioinfo/hardware.txt", "re"));
	if (!f)
		return nullptr;
	char line[256];
	while (fgets(line, sizeof(line), f.get())) {
		iw_hardware_entry t{};
		if (sscanf(line, "%hx %hx %hx %hx %hd %hd \"%63[^\"]\" \"%63[^\"]\"", &t.vendor_id, &t.device_id,
			   &t.subsystem_vendor_id, &t.subsystem_device_id, &t.txpower_offset, &t.frequency_offset,
			   t.vendor_name, t.device_name) < 8)
			continue;
		// 0xffff in the file matches any id.
		auto m = [](uint16_t want, uint16_t have) { return want == 0xffff || want == have; };
		if (m(t.vendor_id, id->vendor_id) && m(t.device_id, id->device_id) &&
		    m(t.subsystem_vendor_id, id->subsystem_vendor_id) &&
		    m(t.subsystem_device_id, id->subsystem_device_id)) {
			e = t;
			return &e;
		}
	}
	return nullptr;
}

int radioinfo_hardware_id_from_mtd(iw_hardware_id *id)
{
	file_ptr mtd(fopen("/proc/mtd", "re"));
	if (!mtd)
		return -1;
	char line[256], name[128];
	int num = -1;
	unsigned size = 0;
	bool found = false;
	if (!fgets(line, sizeof(line), mtd.get()))
		return -1;
	while (fgets(line, sizeof(line), mtd.get())) {
		// %s keeps the quotes that /proc/mtd puts around names, hence the quoted strings compared
		// here.
		if (sscanf(line, "mtd%d: %x %*x %127s", &num, &size, name) == 3 &&
		    (!strcmp(name, "\"boardconfig\"") || !strcmp(name, "\"EEPROM\"") || !strcmp(name, "\"factory\""))) {
			found = true;
			break;
		}
	}
	if (!found || size < 4096)
		return -1;
	char path[32];
	snprintf(path, sizeof(path), "/dev/mtdblock%d", num);
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	void *map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
	// The mapping stays valid after its descriptor is closed.
	close(fd);
	if (map == MAP_FAILED)
		return -1;
	int rc = -1;
	// Scans whole 4 KiB blocks from the end down to offset 0, so the last recognised block wins. A
	// size of 0x10000 starts at 61440.
	for (long off = static_cast<long>(size / 4096) * 4096 - 4096; off >= 0; off -= 4096) {
		if (id_from_block(static_cast<const uint8_t *>(map) + off, id)) {
			rc = 0;
			break;
		}
	}
	munmap(map, size);
	return rc;
}

// Walks version, group suite, pairwise list and key management list, using the defaults where the
// data ends early. Results are ORed into c, so several elements of one network accumulate. For 20
// bytes with one suite per list, len runs 20, 18, 14, 8, and the last 2 bytes stay unread.
void radioinfo_parse_rsn(iw_crypto *c, const uint8_t *data, uint8_t len, uint8_t defcipher, uint8_t defauth)
{
	if (len < 2)
		return;
	data += 2;
	len -= 2;
	if (len < 4) {
		c->group_ciphers |= defcipher;
		c->pair_ciphers |= defcipher;
		c->auth_suites |= defauth;
		return;
	}
	uint8_t version = (data[0] == 0x00 && data[1] == 0x50 && data[2] == 0xF2) ? RADIOINFO_WPA : RADIOINFO_WPA2;
	add_suite(c, data, version, true, false);
	data += 4;
	len -= 4;
	if (len < 2) {
		c->pair_ciphers |= defcipher;
		c->auth_suites |= defauth;
		return;
	}
	int count = data[0] | (data[1] << 8);
	// A count that overruns the data ends parsing; what was added so far stays, and no defaults
	// are applied.
	if (2 + 4 * count > len)
		return;
	for (int i = 0; i < count; i++)
		add_suite(c, data + 2 + 4 * i, version, false, true);
	data += 2 + 4 * count;
	len = static_cast<uint8_t>(len - (2 + 4 * count));
	if (len < 2) {
		c->auth_suites |= defauth;
		return;
	}
	count = data[0] | (data[1] << 8);
	if (2 + 4 * count > len)
		return;
	for (int i = 0; i < count; i++)
		add_suite(c, data + 2 + 4 * i, version, false, false);
}

// Creates the shared context on first use. A section that is not a wifi-device, or whose type
// option is missing or different, yields null. Finish with the result before radioinfo_qconf_free.
qconf_section *radioinfo_qconf_get_radio(const char *name, const char *type)
{
	if (!qconf_ctx && !(qconf_ctx = qconf_alloc_context()))
		return nullptr;
	char buf[128];
	snprintf(buf, sizeof(buf), "wireless.%s", name);
	qconf_ptr ptr{};
	if (qconf_lookup_ptr(qconf_ctx, &ptr, buf, true) != QCONF_OK || !ptr.s)
		return nullptr;
	if (strcmp(ptr.s->type, "wifi-device") != 0)
		return nullptr;
	const char *t = qconf_lookup_option_string(qconf_ctx, ptr.s, "type");
	if (!t || strcmp(t, type) != 0)
		return nullptr;
	return ptr.s;
}

void radioinfo_qconf_free(void)
{
	if (qconf_ctx)
		qconf_free_context(qconf_ctx);
	qconf_ctx = nullptr;
}

} // extern "C"
