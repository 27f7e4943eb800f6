// Unit conversions and RSN element parsing of the wireless information library.
#include "radioinfo/radioinfo.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Checks the library's helpers against fixed expectations: power conversion, RSN parsing, the
// country table and lookups of an absent interface. Parser inputs are assembled from suites and
// counts by element(), then one loop parses each and compares four result fields. Every
// table-driven expectation prints its case, so a failure names the row.
TEST(RadioinfoUtil, PowerConversions)
{
	// Results are cut down to whole milliwatts but not below 1: 23 dBm is about 199.5 mW and gives
	// 199, while -5 dBm is about 0.3 mW and gives 1.
	struct { int dbm, mw; } dbm2mw[] = {{20, 100}, {23, 199}, {0, 1}, {-5, 1}, {1, 1}, {10, 10}, {30, 1000}};
	for (const auto &c : dbm2mw)
		EXPECT_EQ(radioinfo_dbm2mw(c.dbm), c.mw) << c.dbm;
	// This direction rounds up: 200 mW is about 23.01 dBm and gives 24, so the two conversions are
	// not exact inverses.
	struct { int mw, dbm; } mw2dbm[] = {{100, 20}, {1, 0}, {10, 10}, {200, 24}, {1000, 30}};
	for (const auto &c : mw2dbm)
		EXPECT_EQ(radioinfo_mw2dbm(c.mw), c.dbm) << c.mw;
}

// Suites of the 802.11 OUI, or of the WPA vendor OUI.
std::vector<uint8_t> suite(uint8_t type, bool wpa = false)
{
	return wpa ? std::vector<uint8_t>{0x00, 0x50, 0xF2, type} : std::vector<uint8_t>{0x00, 0x0F, 0xAC, type};
}

// Starts with the two-byte little-endian version 1, then joins the parts. The WPA2 PSK case comes
// to 2+4+2+4+2+4 = 18 bytes.
std::vector<uint8_t> element(std::vector<std::vector<uint8_t>> parts)
{
	std::vector<uint8_t> v{1, 0};
	for (auto &p : parts)
		v.insert(v.end(), p.begin(), p.end());
	return v;
}

TEST(RadioinfoUtil, RsnElements)
{
	const std::vector<uint8_t> one{1, 0}, two{2, 0};
	// In the overrun case the count claims 9 suites, 36 bytes, with only 4 left, so the group
	// cipher read before it stays and nothing after it is filled in.
	struct {
		const char *what;
		std::vector<uint8_t> body;
		iw_crypto want;
	} cases[] = {
		{"WPA2 PSK CCMP", element({suite(4), one, suite(4), one, suite(2)}),
		 {0, RADIOINFO_WPA2, RADIOINFO_CIPHER_CCMP, RADIOINFO_CIPHER_CCMP, RADIOINFO_KMGMT_PSK, 0}},
		{"WPA TKIP PSK", element({suite(2, true), one, suite(2, true), one, suite(2, true)}),
		 {0, RADIOINFO_WPA, RADIOINFO_CIPHER_TKIP, RADIOINFO_CIPHER_TKIP, RADIOINFO_KMGMT_PSK, 0}},
		{"SAE is WPA3", element({suite(4), one, suite(4), one, suite(8)}),
		 {0, RADIOINFO_WPA3, RADIOINFO_CIPHER_CCMP, RADIOINFO_CIPHER_CCMP, RADIOINFO_KMGMT_SAE, 0}},
		{"PSK and SAE", element({suite(4), one, suite(4), two, suite(2), suite(8)}),
		 {0, RADIOINFO_WPA2 | RADIOINFO_WPA3, RADIOINFO_CIPHER_CCMP, RADIOINFO_CIPHER_CCMP,
		  RADIOINFO_KMGMT_PSK | RADIOINFO_KMGMT_SAE, 0}},
		{"group suite only: defaults", element({suite(2)}),
		 {0, 0, RADIOINFO_CIPHER_TKIP, RADIOINFO_CIPHER_CCMP, RADIOINFO_KMGMT_8021x, 0}},
		{"version only: defaults", element({}),
		 {0, 0, RADIOINFO_CIPHER_CCMP, RADIOINFO_CIPHER_CCMP, RADIOINFO_KMGMT_8021x, 0}},
		{"pairwise count overruns", element({suite(4), {9, 0}, suite(4)}),
		 {0, 0, RADIOINFO_CIPHER_CCMP, 0, 0, 0}},
		{"unknown OUI adds nothing", element({{0x11, 0x22, 0x33, 4}, one, {0x11, 0x22, 0x33, 4}, one, {0x11, 0x22, 0x33, 2}}),
		 {0, 0, 0, 0, 0, 0}},
	};
	for (const auto &c : cases) {
		iw_crypto got{};
		// The last two arguments are the defaults, which the two "defaults" cases expect back for
		// the fields their element leaves out.
		radioinfo_parse_rsn(&got, c.body.data(), static_cast<uint8_t>(c.body.size()), RADIOINFO_CIPHER_CCMP,
				    RADIOINFO_KMGMT_8021x);
		EXPECT_EQ(got.wpa_version, c.want.wpa_version) << c.what;
		EXPECT_EQ(got.group_ciphers, c.want.group_ciphers) << c.what;
		EXPECT_EQ(got.pair_ciphers, c.want.pair_ciphers) << c.what;
		EXPECT_EQ(got.auth_suites, c.want.auth_suites) << c.what;
	}
}

TEST(RadioinfoUtil, CountryTable)
{
	int n = 0;
	uint16_t prev = 0;
	for (const iw_iso3166_entry *e = RADIOINFO_ISO3166_NAMES; e->iso3166; e++, n++) {
		// Strictly rising codes prove both the order and the absence of duplicates; a zero code
		// ends the table.
		EXPECT_GT(e->iso3166, prev) << e->name;
		prev = e->iso3166;
	}
	EXPECT_EQ(n, 247);
	EXPECT_STREQ(RADIOINFO_ISO3166_NAMES[0].name, "World");
}

TEST(RadioinfoUtil, UnknownInterface)
{
	EXPECT_EQ(radioinfo_backend("no-such-if0"), nullptr);
	EXPECT_EQ(radioinfo_type("no-such-if0"), nullptr);
	radioinfo_finish();
}

} // namespace
