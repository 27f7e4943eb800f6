// radioinfo_lua: the wireless information library as the Lua 5.1 module "radioinfo".
#include "radioinfo/radioinfo.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One cleared result buffer per call.
struct result_buf {
	std::vector<char> data = std::vector<char>(RADIOINFO_BUFSIZE, 0);
	char *get() { return data.data(); }
};

// The backend table is the first upvalue of the closures made in register_backend. A function that
// calls this must be registered there, since a plain C function has no such upvalue.
const radioinfo_ops *ops_of(lua_State *L)
{
	return static_cast<const radioinfo_ops *>(lua_touserdata(L, lua_upvalueindex(1)));
}

using int_op = int (*)(const char *, int *);
using text_op = int (*)(const char *, char *);

// A missing operation and a failing one both give nil. The value v is read only after the
// operation returned 0, so it needs no start value.
int push_int(lua_State *L, int_op op)
{
	const char *ifname = luaL_checkstring(L, 1);
	int v;
	if (op && op(ifname, &v) == 0)
		lua_pushnumber(L, v);
	else
		lua_pushnil(L);
	return 1;
}

int push_text(lua_State *L, text_op op)
{
	// Fetched before the buffer exists, because a bad argument raises a Lua error that may leave
	// the function without running destructors.
	const char *ifname = luaL_checkstring(L, 1);
	result_buf b;
	if (op && op(ifname, b.get()) == 0)
		lua_pushstring(L, b.get());
	else
		lua_pushnil(L);
	return 1;
}

// Expects the target table on top of the stack. The pushed value moves it to -2, and lua_setfield
// pops the value, so the table is on top again afterwards.
void set_bool(lua_State *L, const char *key, bool v)
{
	lua_pushboolean(L, v);
	lua_setfield(L, -2, key);
}

void set_num(lua_State *L, const char *key, double v)
{
	lua_pushnumber(L, v);
	lua_setfield(L, -2, key);
}

// Leaves a new table on the stack for the caller to store. Bit i selects names[i], and the results
// are packed without gaps: bits 0x0a give names[1] and names[3] at Lua indexes 1 and 2. The names
// array must hold at least count entries.
void push_names(lua_State *L, uint8_t bits, const char *const *names, int count)
{
	lua_newtable(L);
	int n = 0;
	for (int i = 0; i < count; i++)
		if (bits & (1 << i)) {
			lua_pushstring(L, names[i]);
			lua_rawseti(L, -2, ++n);
		}
}

std::string cipher_text(uint8_t c)
{
	// The order of this table is the order of the words in the text, whatever the values of the
	// bits.
	static const struct { uint8_t bit; const char *name; } order[] = {
		{RADIOINFO_CIPHER_WEP40, "WEP-40"}, {RADIOINFO_CIPHER_WEP104, "WEP-104"},
		{RADIOINFO_CIPHER_TKIP, "TKIP"}, {RADIOINFO_CIPHER_CCMP, "CCMP"},
		{RADIOINFO_CIPHER_WRAP, "WRAP"}, {RADIOINFO_CIPHER_AESOCB, "AES-OCB"},
		{RADIOINFO_CIPHER_CKIP, "CKIP"},
	};
	std::string s;
	for (const auto &o : order)
		if (c & o.bit)
			s += (s.empty() ? "" : ", ") + std::string(o.name);
	// "NONE" is added for its own bit and also when no other name matched, so the text is never
	// empty.
	if ((c & RADIOINFO_CIPHER_NONE) || s.empty())
		s += (s.empty() ? "" : ", ") + std::string("NONE");
	return s;
}

// Names are joined with a slash in table order, so PSK together with SAE reads "PSK/SAE". An empty
// set reads "NONE".
std::string kmgmt_text(uint8_t k)
{
	static const struct { uint8_t bit; const char *name; } order[] = {
		{RADIOINFO_KMGMT_PSK, "PSK"}, {RADIOINFO_KMGMT_8021x, "802.1X"},
		{RADIOINFO_KMGMT_SAE, "SAE"}, {RADIOINFO_KMGMT_OWE, "OWE"},
	};
	std::string s;
	for (const auto &o : order)
		if (k & o.bit)
			s += (s.empty() ? "" : "/") + std::string(o.name);
	if ((k & RADIOINFO_KMGMT_NONE) || !k)
		s += (s.empty() ? "" : "/") + std::string("NONE");
	return s;
}

// Takes one of three forms: "None" when encryption is off, a WEP text built from the
// authentication algorithms when no WPA version is set, and otherwise versions, key management and
// ciphers.
std::string crypto_text(const iw_crypto &c)
{
	if (!c.enabled)
		return "None";
	if (!c.wpa_version) {
		bool open = c.auth_algs & RADIOINFO_AUTH_OPEN, shared = c.auth_algs & RADIOINFO_AUTH_SHARED;
		const char *kind = open && shared ? "WEP Open/Shared" : open ? "WEP Open System" : shared ? "WEP Shared Auth" : nullptr;
		// Encryption may be enabled without either WEP algorithm being known; that also reads as
		// "None".
		if (!kind)
			return "None";
		return std::string(kind) + " (" + cipher_text(c.pair_ciphers) + ")";
	}
	// Counts the version bits, so a wpa_version of 3 gives 2 and the text starts with "mixed",
	// while a single version gets no prefix.
	int versions = !!(c.wpa_version & 1) + !!(c.wpa_version & 2) + !!(c.wpa_version & 4);
	std::string s = versions > 1 ? "mixed " : "";
	std::string v;
	if (c.wpa_version & RADIOINFO_WPA)
		v = "WPA";
	if (c.wpa_version & RADIOINFO_WPA2)
		v += (v.empty() ? "" : "/") + std::string("WPA2");
	if (c.wpa_version & RADIOINFO_WPA3)
		v += (v.empty() ? "" : "/") + std::string("WPA3");
	// Group and pair ciphers are merged before naming, so a TKIP group with CCMP pairs reads
	// "TKIP, CCMP" and a cipher found in both is named once.
	return s + v + " " + kmgmt_text(c.auth_suites) + " (" +
	       cipher_text(static_cast<uint8_t>(c.group_ciphers | c.pair_ciphers)) + ")";
}

// Leaves one new table on the stack. l_scanlist stores it as a field and l_encryption returns it
// directly.
void push_crypto(lua_State *L, const iw_crypto &c)
{
	lua_newtable(L);
	set_bool(L, "enabled", c.enabled);
	lua_pushstring(L, crypto_text(c).c_str());
	lua_setfield(L, -2, "description");
	// There is no WEP flag in the data: it follows from encryption being on with no WPA version.
	set_bool(L, "wep", c.enabled && !c.wpa_version);
	set_num(L, "wpa", c.wpa_version);
	// Each push_names call puts a table above the result table, and the lua_setfield after it must
	// pop that one before the next call.
	push_names(L, c.pair_ciphers, RADIOINFO_CIPHER_NAMES, 8);
	lua_setfield(L, -2, "pair_ciphers");
	push_names(L, c.group_ciphers, RADIOINFO_CIPHER_NAMES, 8);
	lua_setfield(L, -2, "group_ciphers");
	push_names(L, c.auth_suites, RADIOINFO_KMGMT_NAMES, 5);
	lua_setfield(L, -2, "auth_suites");
	push_names(L, c.auth_algs, RADIOINFO_AUTH_NAMES, 2);
	lua_setfield(L, -2, "auth_algs");
}

// The prefix lets two rates share one table, as in "rx_rate" and "tx_rate". The keys rate, ht, vht
// and mhz are set for every rate. HT adds 40mhz, mcs and short_gi, and VHT adds mcs, nss and
// short_gi; HT wins if both flags are set.
void set_rate(lua_State *L, const char *p, const iw_rate &r)
{
	std::string pre = p;
	set_num(L, (pre + "rate").c_str(), r.rate);
	set_bool(L, (pre + "ht").c_str(), r.flags & RADIOINFO_RATE_HT);
	set_bool(L, (pre + "vht").c_str(), r.flags & RADIOINFO_RATE_VHT);
	set_num(L, (pre + "mhz").c_str(), r.mhz);
	if (r.flags & RADIOINFO_RATE_HT) {
		set_bool(L, (pre + "40mhz").c_str(), r.flags & RADIOINFO_RATE_40MHZ);
		set_num(L, (pre + "mcs").c_str(), r.mcs);
		set_bool(L, (pre + "short_gi").c_str(), r.flags & RADIOINFO_RATE_SHORT_GI);
	} else if (r.flags & RADIOINFO_RATE_VHT) {
		set_num(L, (pre + "mcs").c_str(), r.mcs);
		set_num(L, (pre + "nss").c_str(), r.nss);
		set_bool(L, (pre + "short_gi").c_str(), r.flags & RADIOINFO_RATE_SHORT_GI);
	}
}

// Needs room for 18 bytes: twelve hex digits, five colons and the terminator.
void mac_text(char *out, const uint8_t *m)
{
	sprintf(out, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
}

// The argument names both the Lua function and the member of radioinfo_ops, so it must be spelled
// exactly like that member.
#define INT_METHOD(n) \
	int l_##n(lua_State *L) { return push_int(L, ops_of(L)->n); }
#define TEXT_METHOD(n) \
	int l_##n(lua_State *L) { return push_text(L, ops_of(L)->n); }

INT_METHOD(channel)
INT_METHOD(frequency)
INT_METHOD(frequency_offset)
INT_METHOD(txpower)
INT_METHOD(txpower_offset)
INT_METHOD(bitrate)
INT_METHOD(signal)
INT_METHOD(noise)
INT_METHOD(quality)
INT_METHOD(quality_max)
TEXT_METHOD(ssid)
TEXT_METHOD(bssid)
TEXT_METHOD(country)
TEXT_METHOD(hardware_name)
TEXT_METHOD(phyname)

int l_mode(lua_State *L)
{
	const char *ifname = luaL_checkstring(L, 1);
	int mode = 0;
	// A failure or a value outside 0..9 falls back to entry 0 of the name table, so the caller
	// gets a string and never nil.
	if (ops_of(L)->mode(ifname, &mode) < 0 || mode < 0 || mode > 9)
		mode = 0;
	lua_pushstring(L, RADIOINFO_OPMODE_NAMES[mode]);
	return 1;
}

// The operation reports its length in bytes, and T must be the record type it writes, since the
// length is divided by the size of T. A missing or failing operation gives -1 with a count of 0.
template <typename T> int list_op(lua_State *L, int (*op)(const char *, char *, int *), result_buf &b, int *count)
{
	const char *ifname = luaL_checkstring(L, 1);
	int len = 0;
	*count = 0;
	if (!op || op(ifname, b.get(), &len) < 0)
		return -1;
	*count = len / static_cast<int>(sizeof(T));
	return 0;
}

int l_assoclist(lua_State *L)
{
	result_buf b;
	int n;
	// Created before the query, so a failure returns an empty table that a script can still loop
	// over.
	lua_newtable(L);
	if (list_op<iw_station>(L, ops_of(L)->assoclist, b, &n) < 0)
		return 1;
	for (int i = 0; i < n; i++) {
		iw_station e;
		// The buffer is plain bytes, so each record is copied out instead of being accessed
		// through a cast pointer.
		memcpy(&e, b.get() + i * sizeof(e), sizeof(e));
		char mac[18];
		mac_text(mac, e.mac);
		lua_newtable(L);
		set_num(L, "signal", e.signal);
		set_num(L, "noise", e.noise);
		set_num(L, "inactive", e.inactive_time);
		set_num(L, "rx_packets", e.rx_packets);
		set_num(L, "tx_packets", e.tx_packets);
		set_rate(L, "rx_", e.rx_rate);
		set_rate(L, "tx_", e.tx_rate);
		// Without a throughput estimate the key stays absent, which a script sees as nil and not
		// as 0.
		if (e.thr)
			set_num(L, "expected_throughput", e.thr);
		// Stations are keyed by MAC address and not numbered, so a repeated address would replace
		// the earlier entry.
		lua_setfield(L, -2, mac);
	}
	return 1;
}

int l_txpwrlist(lua_State *L)
{
	result_buf b;
	int n;
	// Unlike the other lists, a failure here returns no value at all, and the result table is
	// created only after success.
	if (list_op<iw_txpower>(L, ops_of(L)->txpwrlist, b, &n) < 0)
		return 0;
	lua_newtable(L);
	for (int i = 0; i < n; i++) {
		iw_txpower e;
		memcpy(&e, b.get() + i * sizeof(e), sizeof(e));
		lua_newtable(L);
		set_num(L, "mw", e.mw);
		set_num(L, "dbm", e.dbm);
		// Lua sequences start at 1, so record 0 goes to index 1.
		lua_rawseti(L, -2, i + 1);
	}
	return 1;
}

int l_scanlist(lua_State *L)
{
	result_buf b;
	int n;
	lua_newtable(L);
	if (list_op<iw_scan_result>(L, ops_of(L)->scanlist, b, &n) < 0)
		return 1;
	for (int i = 0; i < n; i++) {
		iw_scan_result e;
		memcpy(&e, b.get() + i * sizeof(e), sizeof(e));
		char mac[18];
		mac_text(mac, e.mac);
		lua_newtable(L);
		lua_pushstring(L, mac);
		lua_setfield(L, -2, "bssid");
		// An empty network name leaves the "ssid" key out, so scripts must expect nil.
		if (e.ssid[0]) {
			lua_pushstring(L, e.ssid);
			lua_setfield(L, -2, "ssid");
		}
		set_num(L, "channel", e.channel);
		// Modes beyond the ten names fall back to entry 0, as in l_mode.
		lua_pushstring(L, RADIOINFO_OPMODE_NAMES[e.mode < 10 ? e.mode : 0]);
		lua_setfield(L, -2, "mode");
		set_num(L, "quality", e.quality);
		set_num(L, "quality_max", e.quality_max);
		// The signal is kept as an unsigned byte, and subtracting 256 restores the negative dBm
		// value: -60 is stored as 196, and 196 - 256 is -60.
		set_num(L, "signal", static_cast<int>(e.signal) - 256);
		push_crypto(L, e.crypto);
		lua_setfield(L, -2, "encryption");
		lua_rawseti(L, -2, i + 1);
	}
	return 1;
}

int l_freqlist(lua_State *L)
{
	result_buf b;
	int n;
	lua_newtable(L);
	if (list_op<iw_channel>(L, ops_of(L)->freqlist, b, &n) < 0)
		return 1;
	for (int i = 0; i < n; i++) {
		iw_channel e;
		memcpy(&e, b.get() + i * sizeof(e), sizeof(e));
		lua_newtable(L);
		set_num(L, "mhz", e.mhz);
		set_num(L, "channel", e.channel);
		set_bool(L, "restricted", e.restricted);
		lua_rawseti(L, -2, i + 1);
	}
	return 1;
}

int l_countrylist(lua_State *L)
{
	result_buf b;
	int n;
	lua_newtable(L);
	if (list_op<iw_country>(L, ops_of(L)->countrylist, b, &n) < 0)
		return 1;
	std::vector<iw_country> listed(n);
	memcpy(listed.data(), b.get(), n * sizeof(iw_country));
	int k = 0;
	// The name table drives the outer loop, so the result follows its order and not the driver's.
	// It ends at an entry whose code is 0. Codes without a name entry are left out.
	for (const iw_iso3166_entry *c = RADIOINFO_ISO3166_NAMES; c->iso3166; c++) {
		for (const iw_country &e : listed) {
			if (e.iso3166 != c->iso3166)
				continue;
			// The code packs two ASCII letters, the first in the high byte: 0x4445 splits into
			// 0x44 and 0x45, which is "DE".
			char alpha2[3] = {static_cast<char>(c->iso3166 >> 8), static_cast<char>(c->iso3166 & 0xff), 0};
			lua_newtable(L);
			lua_pushstring(L, alpha2);
			lua_setfield(L, -2, "alpha2");
			lua_pushstring(L, e.ccode);
			lua_setfield(L, -2, "ccode");
			lua_pushstring(L, c->name);
			lua_setfield(L, -2, "name");
			lua_rawseti(L, -2, ++k);
			// Stops at the first match, so a code the driver lists twice appears once per name
			// entry.
			break;
		}
	}
	return 1;
}

int l_hwmodelist(lua_State *L)
{
	const char *ifname = luaL_checkstring(L, 1);
	int m;
	// A failure gives nil here, which scripts can tell apart from a table whose flags are all
	// false.
	if (ops_of(L)->hwmodelist(ifname, &m) < 0) {
		lua_pushnil(L);
		return 1;
	}
	lua_newtable(L);
	set_bool(L, "a", m & RADIOINFO_80211_A);
	set_bool(L, "b", m & RADIOINFO_80211_B);
	set_bool(L, "g", m & RADIOINFO_80211_G);
	set_bool(L, "n", m & RADIOINFO_80211_N);
	set_bool(L, "ac", m & RADIOINFO_80211_AC);
	set_bool(L, "ad", m & RADIOINFO_80211_AD);
	return 1;
}

int l_htmodelist(lua_State *L)
{
	const char *ifname = luaL_checkstring(L, 1);
	int m;
	if (ops_of(L)->htmodelist(ifname, &m) < 0) {
		lua_pushnil(L);
		return 1;
	}
	lua_newtable(L);
	// Bit i belongs to name i. All seven keys are set, with false for unsupported modes, so a
	// script need not test for nil.
	for (int i = 0; i < 7; i++)
		set_bool(L, RADIOINFO_HTMODE_NAMES[i], m & (1 << i));
	return 1;
}

int l_encryption(lua_State *L)
{
	const char *ifname = luaL_checkstring(L, 1);
	result_buf b;
	if (ops_of(L)->encryption(ifname, b.get()) < 0) {
		lua_pushnil(L);
		return 1;
	}
	// The operation writes a whole iw_crypto into the byte buffer; it is copied into a typed
	// object before use.
	iw_crypto c;
	memcpy(&c, b.get(), sizeof(c));
	push_crypto(L, c);
	return 1;
}

int l_mbssid_support(lua_State *L)
{
	const char *ifname = luaL_checkstring(L, 1);
	int v;
	if (ops_of(L)->mbssid_support(ifname, &v) < 0)
		lua_pushnil(L);
	else
		lua_pushboolean(L, v);
	return 1;
}

int l_hardware_id(lua_State *L)
{
	const char *ifname = luaL_checkstring(L, 1);
	result_buf b;
	if (ops_of(L)->hardware_id(ifname, b.get()) < 0) {
		lua_pushnil(L);
		return 1;
	}
	iw_hardware_id id;
	memcpy(&id, b.get(), sizeof(id));
	lua_newtable(L);
	set_num(L, "vendor_id", id.vendor_id);
	set_num(L, "device_id", id.device_id);
	set_num(L, "subsystem_vendor_id", id.subsystem_vendor_id);
	set_num(L, "subsystem_device_id", id.subsystem_device_id);
	return 1;
}

// Needs no backend table, so it works as a plain function both in the module and in each backend.
int l_type(lua_State *L)
{
	const char *t = radioinfo_type(luaL_checkstring(L, 1));
	if (t)
		lua_pushstring(L, t);
	else
		lua_pushnil(L);
	return 1;
}

int l_gc(lua_State *)
{
	radioinfo_finish();
	return 0;
}

// Shared by both backends, whose closures differ only in their upvalue. A new method that uses
// ops_of becomes reachable from Lua through an entry here.
const struct {
	const char *name;
	lua_CFunction fn;
} methods[] = {
	{"channel", l_channel}, {"frequency", l_frequency}, {"frequency_offset", l_frequency_offset},
	{"txpower", l_txpower}, {"txpower_offset", l_txpower_offset}, {"bitrate", l_bitrate},
	{"signal", l_signal}, {"noise", l_noise}, {"quality", l_quality}, {"quality_max", l_quality_max},
	{"mode", l_mode}, {"ssid", l_ssid}, {"bssid", l_bssid}, {"country", l_country},
	{"assoclist", l_assoclist}, {"txpwrlist", l_txpwrlist}, {"scanlist", l_scanlist},
	{"freqlist", l_freqlist}, {"countrylist", l_countrylist}, {"hwmodelist", l_hwmodelist},
	{"htmodelist", l_htmodelist}, {"encryption", l_encryption}, {"mbssid_support", l_mbssid_support},
	{"hardware_id", l_hardware_id}, {"hardware_name", l_hardware_name}, {"phyname", l_phyname},
};

// Leaves the filled metatable on the stack, and the caller stores it in the module. The closures
// keep the raw ops pointer, so the table behind it must outlive the Lua state.
void register_backend(lua_State *L, const char *meta, const radioinfo_ops *ops)
{
	luaL_newmetatable(L, meta);
	lua_pushcfunction(L, l_type);
	lua_setfield(L, -2, "type");
	lua_pushcfunction(L, l_gc);
	lua_setfield(L, -2, "__gc");
	for (const auto &m : methods) {
		// The cast is needed only because light userdata takes a non-const pointer; ops_of
		// restores the const when reading it back.
		lua_pushlightuserdata(L, const_cast<radioinfo_ops *>(ops));
		lua_pushcclosure(L, m.fn, 1);
		lua_setfield(L, -2, m.name);
	}
	// The table becomes its own __index, so a value that carries this metatable finds the methods
	// in it.
	lua_pushvalue(L, -1);
	lua_setfield(L, -2, "__index");
}

} // namespace

extern "C" int luaopen_radioinfo(lua_State *L)
{
	static const luaL_Reg top[] = {{"type", l_type}, {"__gc", l_gc}, {nullptr, nullptr}};
	// Leaves the module table on the stack. Each register_backend call pushes its table above it,
	// which is why the fields are set at -2.
	luaL_register(L, "radioinfo", top);
	register_backend(L, "radioinfo.nl80211", &nl80211_ops);
	lua_setfield(L, -2, "nl80211");
	register_backend(L, "radioinfo.wext", &wext_ops);
	lua_setfield(L, -2, "wext");
	return 1;
}
