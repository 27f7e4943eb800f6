// nl80211_daemons: the access-point file, the station daemon's control socket and their words.
#include "nl80211_daemons.h"

#include "nl80211_core.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// The end of the text counts as a separator, so a word may stand last. The dash counts too, which
// lets "PSK" match inside "WPA-PSK-CCMP".
bool is_sep(char c)
{
	return c == 0 || strchr(" \t\n,-+/", c) != nullptr;
}

// True when `word` stands in `text` and ends at a separator.
bool has_word(const char *text, const char *word)
{
	size_t n = strlen(word);
	// A hit inside a longer word does not end the search, which resumes one character further.
	// Testing p == text first avoids reading before the start of the text.
	for (const char *p = text; (p = strstr(p, word)); p++)
		if ((p == text || is_sep(p[-1])) && is_sep(p[n]))
			return true;
	return false;
}

// Closes the socket and removes its file when the scope ends. An fd of -1 and an empty path mean
// there is nothing to undo.
struct fd_owner {
	int fd;
	std::string bound;
	~fd_owner()
	{
		if (fd >= 0)
			close(fd);
		if (!bound.empty())
			unlink(bound.c_str());
	}
};

bool sta_connect(const char *ifname, fd_owner *s)
{
	s->fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (s->fd < 0)
		return false;
	sockaddr_un local{};
	local.sun_family = AF_UNIX;
	// The daemon answers to the sender's address, so this end needs a path of its own. The process
	// id keeps two processes on one interface apart.
	snprintf(local.sun_path, sizeof(local.sun_path), "/var/run/radioinfo-%s-%d", ifname, getpid());
	// A file left by an earlier process with the same id would make bind fail.
	unlink(local.sun_path);
	if (bind(s->fd, reinterpret_cast<sockaddr *>(&local), sizeof(local)) < 0)
		return false;
	// Recorded only after bind succeeded, so the owner removes just a file created here.
	s->bound = local.sun_path;
	// The directory named after the interface is tried first. The second pattern uses one
	// argument, and printf ignores the spare one.
	const char *fmts[] = {"/var/run/wpa_supplicant-%s/%s", "/var/run/wpa_supplicant/%s"};
	for (const char *fmt : fmts) {
		sockaddr_un remote{};
		remote.sun_family = AF_UNIX;
		snprintf(remote.sun_path, sizeof(remote.sun_path), fmt, ifname, ifname);
		if (connect(s->fd, reinterpret_cast<sockaddr *>(&remote), sizeof(remote)) == 0)
			return true;
	}
	return false;
}

// One reply within 256 ms; its length, or -1.
int sta_recv(int fd, char *buf, int size)
{
	pollfd p{fd, POLLIN, 0};
	if (poll(&p, 1, 256) <= 0)
		return -1;
	// One byte is held back for the terminator, so the reply can be used as a string.
	ssize_t n = recv(fd, buf, size - 1, 0);
	if (n < 0)
		return -1;
	buf[n] = 0;
	return static_cast<int>(n);
}

bool sta_send(int fd, const char *cmd)
{
	return send(fd, cmd, strlen(cmd), 0) == static_cast<ssize_t>(strlen(cmd));
}

int hex(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

// Writes at most 32 bytes and a terminator, so out needs 33. A backslash at the very end is copied
// as it is.
void unescape_ssid(const char *in, char *out)
{
	size_t n = 0;
	while (*in && n < 32) {
		if (*in != '\\' || !in[1]) {
			out[n++] = *in++;
			continue;
		}
		in++;
		switch (*in) {
		case 'n': out[n++] = '\n'; in++; break;
		case 'r': out[n++] = '\r'; in++; break;
		case 't': out[n++] = '\t'; in++; break;
		case 'e': out[n++] = '\033'; in++; break;
		case 'x':
			// "\x41" becomes 4 * 16 + 1 = 65, the letter A. Without two hex digits the case falls
			// through and yields a plain "x". The first digit is tested first, so the end of the
			// string is not passed.
			if (hex(in[1]) >= 0 && hex(in[2]) >= 0) {
				out[n++] = static_cast<char>(hex(in[1]) * 16 + hex(in[2]));
				in += 3;
				break;
			}
			[[fallthrough]];
		// Covers the escaped quote and backslash, which stand for themselves.
		default: out[n++] = *in++;
		}
	}
	out[n] = 0;
}

void parse_flags(const char *flags, iw_scan_result *r)
{
	r->mode = strstr(flags, "[MESH]") ? RADIOINFO_OPMODE_MESHPOINT
		  : strstr(flags, "[IBSS]") ? RADIOINFO_OPMODE_ADHOC
					    : RADIOINFO_OPMODE_MASTER;
	// Takes one bracketed token at a time. "[WPA2-PSK-CCMP][ESS]" gives version WPA2 and the rest
	// "PSK-CCMP", from which suite and cipher are read; "ESS" names no version and is skipped.
	for (const char *p = flags; (p = strchr(p, '[')); p++) {
		const char *end = strchr(p, ']');
		if (!end)
			break;
		std::string f(p + 1, end);
		if (f == "WEP") {
			r->crypto.enabled = 1;
			r->crypto.auth_algs = RADIOINFO_AUTH_OPEN | RADIOINFO_AUTH_SHARED;
			r->crypto.pair_ciphers = RADIOINFO_CIPHER_WEP40 | RADIOINFO_CIPHER_WEP104;
			continue;
		}
		std::string head = f.substr(0, f.find('-'));
		uint8_t version = head == "WPA2" || head == "RSN" ? RADIOINFO_WPA2 : head == "WPA" ? RADIOINFO_WPA : 0;
		if (!version || f.find('-') == std::string::npos)
			continue;
		std::string rest = f.substr(f.find('-') + 1);
		r->crypto.enabled = 1;
		r->crypto.wpa_version |= version;
		nl80211_add_kmgmt(rest.c_str(), version, &r->crypto);
		nl80211_add_ciphers(rest.c_str(), &r->crypto.pair_ciphers);
		// The token has one cipher list, which fills both the pair and the group set.
		r->crypto.group_ciphers |= r->crypto.pair_ciphers;
	}
}

} // namespace

// Only adds bits and never clears them, so the caller must start from an initialised set and may
// collect from several texts.
void nl80211_add_ciphers(const char *text, uint8_t *ciphers)
{
	static const struct { const char *w; uint8_t bit; } words[] = {
		{"WEP-104", RADIOINFO_CIPHER_WEP104}, {"WEP-40", RADIOINFO_CIPHER_WEP40},
		{"NONE", RADIOINFO_CIPHER_NONE}, {"TKIP", RADIOINFO_CIPHER_TKIP}, {"CCMP", RADIOINFO_CIPHER_CCMP},
	};
	for (const auto &w : words)
		if (has_word(text, w.w))
			*ciphers |= w.bit;
}

void nl80211_add_kmgmt(const char *text, uint8_t version, iw_crypto *c)
{
	// A version of 0 means the caller's version applies; 4 replaces it for that word. "PSK SAE"
	// with version 2 sets both suites and the version bits 2 | 4 = 6.
	static const struct { const char *w; uint8_t version, suite; } words[] = {
		{"IEEE 802.1X/EAP", 0, RADIOINFO_KMGMT_8021x}, {"EAP-SUITE-B-192", 4, RADIOINFO_KMGMT_8021x},
		{"EAP-SUITE-B", 4, RADIOINFO_KMGMT_8021x}, {"EAP-SHA256", 0, RADIOINFO_KMGMT_8021x},
		{"PSK-SHA256", 0, RADIOINFO_KMGMT_PSK}, {"NONE", 0, RADIOINFO_KMGMT_NONE},
		{"None", 0, RADIOINFO_KMGMT_NONE}, {"PSK", 0, RADIOINFO_KMGMT_PSK}, {"EAP", 0, RADIOINFO_KMGMT_8021x},
		{"SAE", 4, RADIOINFO_KMGMT_SAE}, {"OWE", 4, RADIOINFO_KMGMT_OWE},
	};
	for (const auto &w : words) {
		if (has_word(text, w.w)) {
			c->auth_suites |= w.suite;
			c->wpa_version |= w.version ? w.version : version;
		}
	}
}

// Fills only keys the caller has already placed in the map and returns how many lines matched. A
// missing file gives 0 and leaves the map unchanged.
int nl80211_ap_file(const char *ifname, const char *phy, std::map<std::string, std::string> *keys)
{
	char path[64];
	snprintf(path, sizeof(path), "/var/run/hostapd-%s.conf", phy);
	FILE *f = fopen(path, "re");
	if (!f)
		return 0;
	char line[128];
	// Lines before the first "interface" or "bss" line are taken too. From then on, only the
	// sections naming ifname count.
	bool counting = true;
	int found = 0;
	while (fgets(line, sizeof(line), f)) {
		if (line[0] == '#' || line[0] == '\n')
			continue;
		size_t k = strcspn(line, " =\t\n");
		std::string key(line, k);
		const char *v = line + k;
		if (*v == '=')
			v++;
		std::string value(v, strcspn(v, "\n"));
		if (key == "interface" || key == "bss") {
			counting = value == ifname;
			continue;
		}
		if (!counting)
			continue;
		auto it = keys->find(key);
		if (it != keys->end()) {
			// A repeated key overwrites the earlier value and is counted again, so the result may
			// exceed the size of the map.
			it->second = value;
			found++;
		}
	}
	fclose(f);
	return found;
}

bool nl80211_sta_status(const char *ifname, std::map<std::string, std::string> *keys)
{
	fd_owner s{-1, {}};
	if (!sta_connect(ifname, &s) || !sta_send(s.fd, "STATUS"))
		return false;
	char buf[2048];
	int n;
	// Messages starting with "<" are events that may arrive ahead of the answer, so they are
	// passed over.
	do {
		n = sta_recv(s.fd, buf, sizeof(buf));
	} while (n > 0 && buf[0] == '<');
	if (n <= 0)
		return false;
	for (char *line = strtok(buf, "\n"); line; line = strtok(nullptr, "\n")) {
		// Splits at the first "=" only, so a value may contain more of them. Unlike
		// nl80211_ap_file, this adds keys the map did not have.
		char *eq = strchr(line, '=');
		if (eq)
			(*keys)[std::string(line, eq)] = eq + 1;
	}
	return true;
}

// Returns the bytes written to buf, a whole number of iw_scan_result records, or -1 on failure.
int nl80211_sta_scan(const char *ifname, char *buf, int size)
{
	fd_owner s{-1, {}};
	if (!sta_connect(ifname, &s))
		return -1;
	char reply[4096];
	// ATTACH subscribes to the daemon's events and must precede SCAN, or the event announcing the
	// results could be missed.
	if (!sta_send(s.fd, "ATTACH") || sta_recv(s.fd, reply, sizeof(reply)) < 0 || !sta_send(s.fd, "SCAN"))
		return -1;
	bool ready = false;
	// Only timeouts and ordinary replies use up attempts, events do not. With a silent daemon the
	// wait is about 75 * 256 ms, or 19 seconds.
	for (int attempts = 0; attempts < 75 && !ready;) {
		int n = sta_recv(s.fd, reply, sizeof(reply));
		if (n < 0) {
			attempts++;
			continue;
		}
		if (reply[0] == '<') {
			if (strstr(reply, "CTRL-EVENT-SCAN-RESULTS"))
				ready = true;
			continue;
		}
		// A scan is already running, and the event that ends it serves this call as well.
		if (strcmp(reply, "FAIL-BUSY\n") == 0)
			continue;
		if (strncmp(reply, "FAIL-", 5) == 0)
			return -1;
		attempts++;
	}
	if (!ready || !sta_send(s.fd, "SCAN_RESULTS"))
		return -1;
	std::vector<char> space(16384);
	char *results = space.data();
	int n;
	do {
		n = sta_recv(s.fd, results, static_cast<int>(space.size()));
	} while (n > 0 && results[0] == '<');
	if (n <= 0)
		return -1;
	int len = 0;
	char *save = nullptr;
	char *line = strtok_r(results, "\n", &save);	// the header
	while ((line = strtok_r(nullptr, "\n", &save))) {
		// Stops before a record that would not fit, so buf never holds a partial one.
		if (len + static_cast<int>(sizeof(iw_scan_result)) > size)
			break;
		char *f[5] = {};
		char *p = line;
		// Cuts the line at its first four tabs; the fifth field keeps the rest. A line with fewer
		// fields leaves f[4] null and is skipped, while an empty name still counts as a field.
		for (int i = 0; i < 5; i++) {
			f[i] = p;
			if (i < 4) {
				p = strchr(p, '\t');
				if (!p)
					break;
				*p++ = 0;
			}
		}
		if (!f[4])
			continue;
		iw_scan_result r{};
		unsigned m[6];
		if (sscanf(f[0], "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) != 6)
			continue;
		for (int i = 0; i < 6; i++)
			r.mac[i] = static_cast<uint8_t>(m[i]);
		r.channel = static_cast<uint8_t>(nl80211_freq2channel(atoi(f[1])));
		int sig = atoi(f[2]);
		// Stored modulo 256, so -60 becomes 196; l_scanlist subtracts 256 to get it back.
		r.signal = static_cast<uint8_t>(sig);
		// Capped at -40, because nl80211_quality would return a signal of 0 or more unchanged: -30
		// gives 70 and -60 gives 50.
		r.quality = static_cast<uint8_t>(nl80211_quality(sig < -40 ? sig : -40));
		r.quality_max = 70;
		parse_flags(f[3], &r);
		unescape_ssid(f[4], r.ssid);
		memcpy(buf + len, &r, sizeof(r));
		len += sizeof(r);
	}
	return len;
}
