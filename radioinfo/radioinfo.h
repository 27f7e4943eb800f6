// radioinfo: one read-only view of wireless interfaces over the nl80211 and Wireless Extensions backends.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Defines the records, flag sets and function table through which a caller reads a wireless
// interface without knowing which backend answers. A backend fills one radioinfo_ops; its getters
// write an int, a text or packed iw_ records into memory the caller owns. For the list getters the
// int pointer receives the number of bytes written, so a reader steps through the buffer by the
// size of the record type. The nl80211 lists are built against RADIOINFO_BUFSIZE, so a list buffer
// must be at least that large.
#define RADIOINFO_BUFSIZE 24576

// Consecutive numbers rather than bits, so modes are compared with == and 0 to 9 fit the ten
// entries of RADIOINFO_OPMODE_NAMES.
enum {
	RADIOINFO_OPMODE_UNKNOWN = 0,
	RADIOINFO_OPMODE_MASTER = 1,
	RADIOINFO_OPMODE_ADHOC = 2,
	RADIOINFO_OPMODE_CLIENT = 3,
	RADIOINFO_OPMODE_MONITOR = 4,
	RADIOINFO_OPMODE_AP_VLAN = 5,
	RADIOINFO_OPMODE_WDS = 6,
	RADIOINFO_OPMODE_MESHPOINT = 7,
	RADIOINFO_OPMODE_P2P_CLIENT = 8,
	RADIOINFO_OPMODE_P2P_GO = 9,
};

// Bits that are ORed together: a 2.4 GHz radio with HT reports B, G and N, which is 0x0E.
enum {
	RADIOINFO_80211_A = 0x01, RADIOINFO_80211_B = 0x02, RADIOINFO_80211_G = 0x04,
	RADIOINFO_80211_N = 0x08, RADIOINFO_80211_AC = 0x10, RADIOINFO_80211_AD = 0x20,
};
enum {
	RADIOINFO_HTMODE_HT20 = 0x01, RADIOINFO_HTMODE_HT40 = 0x02, RADIOINFO_HTMODE_VHT20 = 0x04,
	RADIOINFO_HTMODE_VHT40 = 0x08, RADIOINFO_HTMODE_VHT80 = 0x10, RADIOINFO_HTMODE_VHT80_80 = 0x20,
	RADIOINFO_HTMODE_VHT160 = 0x40,
};
enum {
	RADIOINFO_CIPHER_NONE = 0x01, RADIOINFO_CIPHER_WEP40 = 0x02, RADIOINFO_CIPHER_TKIP = 0x04,
	RADIOINFO_CIPHER_WRAP = 0x08, RADIOINFO_CIPHER_CCMP = 0x10, RADIOINFO_CIPHER_WEP104 = 0x20,
	RADIOINFO_CIPHER_AESOCB = 0x40, RADIOINFO_CIPHER_CKIP = 0x80,
};
enum {
	RADIOINFO_KMGMT_NONE = 0x01, RADIOINFO_KMGMT_8021x = 0x02, RADIOINFO_KMGMT_PSK = 0x04,
	RADIOINFO_KMGMT_SAE = 0x08, RADIOINFO_KMGMT_OWE = 0x10,
};
enum { RADIOINFO_AUTH_OPEN = 0x01, RADIOINFO_AUTH_SHARED = 0x02 };

// Each flag table has as many entries as its enum has bits, so a new bit also needs a longer
// table.
extern const char *const RADIOINFO_OPMODE_NAMES[10];
extern const char *const RADIOINFO_HTMODE_NAMES[7];
extern const char *const RADIOINFO_CIPHER_NAMES[8];
extern const char *const RADIOINFO_KMGMT_NAMES[5];
extern const char *const RADIOINFO_AUTH_NAMES[2];

// The hardware_id getter writes this struct through a char pointer, so the caller's buffer must
// have its size and alignment.
struct iw_hardware_id {
	uint16_t vendor_id;
	uint16_t device_id;
	uint16_t subsystem_vendor_id;
	uint16_t subsystem_device_id;
};

struct iw_hardware_entry {
	char vendor_name[64];
	char device_name[64];
	uint16_t vendor_id;
	uint16_t device_id;
	uint16_t subsystem_vendor_id;
	uint16_t subsystem_device_id;
	int16_t txpower_offset;
	int16_t frequency_offset;
};

enum {
	RADIOINFO_RATE_40MHZ = 0x01, RADIOINFO_RATE_SHORT_GI = 0x02,
	RADIOINFO_RATE_HT = 0x04, RADIOINFO_RATE_VHT = 0x08,
};

// The nl80211 backend stores rate in kbit/s and mhz as the channel width; 160 still fits the 8-bit
// field.
struct iw_rate {
	uint32_t rate;
	uint8_t mcs;
	uint8_t flags;
	uint8_t mhz;
	uint8_t nss;
};

enum {
	RADIOINFO_STA_AUTHORIZED = 0x01, RADIOINFO_STA_AUTHENTICATED = 0x02,
	RADIOINFO_STA_SHORT_PREAMBLE = 0x04, RADIOINFO_STA_WME = 0x08,
	RADIOINFO_STA_MFP = 0x10, RADIOINFO_STA_TDLS = 0x20,
};

// Fields the kernel did not report stay zero, so a signal of 0 means unknown rather than 0 dBm.
struct iw_station {
	uint8_t mac[6];
	int8_t signal;
	int8_t signal_avg;
	int8_t noise;
	uint32_t inactive_time;
	uint32_t connected_time;
	uint32_t rx_packets;
	uint32_t tx_packets;
	uint64_t rx_drop_misc;
	struct iw_rate rx_rate;
	struct iw_rate tx_rate;
	uint32_t rx_bytes;
	uint32_t tx_bytes;
	uint32_t tx_retries;
	uint32_t tx_failed;
	uint64_t t_offset;
	uint8_t flags;
	uint32_t thr;
	uint16_t llid;
	uint16_t plid;
	char plink_state[16];
	char local_ps[16];
	char peer_ps[16];
	char nonpeer_ps[16];
};

// An unknown power limit is told by a single record with dbm 255 and mw 1. The 16-bit mw reaches
// 65535, a little above 48 dBm.
struct iw_txpower {
	uint8_t dbm;
	uint16_t mw;
};

enum { RADIOINFO_WPA = 0x01, RADIOINFO_WPA2 = 0x02, RADIOINFO_WPA3 = 0x04 };

// The last four fields and wpa_version are bit sets. In nl80211 results, enabled with a zero
// wpa_version means WEP.
struct iw_crypto {
	uint8_t enabled;
	uint8_t wpa_version;
	uint8_t group_ciphers;
	uint8_t pair_ciphers;
	uint8_t auth_suites;
	uint8_t auth_algs;
};

// ssid holds 32 bytes and a terminator. signal is a dBm value kept in an unsigned byte, so -60 is
// stored as 196 and must be cast to int8_t when read.
struct iw_scan_result {
	uint8_t mac[6];
	char ssid[33];
	uint32_t mode;
	uint8_t channel;
	uint8_t signal;
	uint8_t quality;
	uint8_t quality_max;
	struct iw_crypto crypto;
};

enum {
	RADIOINFO_FREQ_NO_10MHZ = 0x01, RADIOINFO_FREQ_NO_20MHZ = 0x02,
	RADIOINFO_FREQ_NO_HT40PLUS = 0x04, RADIOINFO_FREQ_NO_HT40MINUS = 0x08,
	RADIOINFO_FREQ_NO_80MHZ = 0x10, RADIOINFO_FREQ_NO_160MHZ = 0x20,
};

struct iw_channel {
	uint8_t channel;
	uint32_t mhz;
	uint8_t restricted;
	uint32_t flags;
};

// iso3166 packs two letters, high byte first: "DE" is 0x4445.
struct iw_country {
	uint16_t iso3166;
	char ccode[4];
};

struct iw_survey {
	uint64_t active_time;
	uint64_t busy_time;
	uint64_t busy_time_ext;
	uint64_t rxtime;
	uint64_t txtime;
	uint32_t mhz;
	int8_t noise;
};

struct iw_iso3166_entry {
	uint16_t iso3166;
	char name[28];
};
// The list ends at an entry whose iso3166 is 0; loops rely on it because no length is declared.
extern const struct iw_iso3166_entry RADIOINFO_ISO3166_NAMES[];

// Backends may fill this table by position, as nl80211_ops does, so members must be added or moved
// together with those initializers. In nl80211 the getters return 0 or a negative value, while
// probe returns nonzero for a match.
struct radioinfo_ops {
	const char *name;
	int (*probe)(const char *ifname);
	int (*mode)(const char *, int *);
	int (*channel)(const char *, int *);
	int (*frequency)(const char *, int *);
	int (*frequency_offset)(const char *, int *);
	int (*txpower)(const char *, int *);
	int (*txpower_offset)(const char *, int *);
	int (*bitrate)(const char *, int *);
	int (*signal)(const char *, int *);
	int (*noise)(const char *, int *);
	int (*quality)(const char *, int *);
	int (*quality_max)(const char *, int *);
	int (*mbssid_support)(const char *, int *);
	int (*hwmodelist)(const char *, int *);
	int (*htmodelist)(const char *, int *);
	int (*ssid)(const char *, char *);
	int (*bssid)(const char *, char *);
	int (*country)(const char *, char *);
	int (*hardware_id)(const char *, char *);
	int (*hardware_name)(const char *, char *);
	int (*encryption)(const char *, char *);
	int (*phyname)(const char *, char *);
	int (*assoclist)(const char *, char *, int *);
	int (*txpwrlist)(const char *, char *, int *);
	int (*scanlist)(const char *, char *, int *);
	int (*freqlist)(const char *, char *, int *);
	int (*countrylist)(const char *, char *, int *);
	int (*survey)(const char *, char *, int *);
	int (*lookup_phy)(const char *, char *);
	void (*close)(void);
};

extern const struct radioinfo_ops nl80211_ops;
extern const struct radioinfo_ops wext_ops;

struct qconf_context;
struct qconf_section;
extern struct qconf_context *qconf_ctx;

const struct radioinfo_ops *radioinfo_backend(const char *ifname);
const char *radioinfo_type(const char *ifname);
const struct radioinfo_ops *radioinfo_backend_by_name(const char *name);
void radioinfo_finish(void);
int radioinfo_ioctl(unsigned long cmd, void *arg);
void radioinfo_close(void);

int radioinfo_dbm2mw(int dbm);
int radioinfo_mw2dbm(int mw);
int radioinfo_ifup(const char *ifname);
int radioinfo_ifdown(const char *ifname);
int radioinfo_ifmac(const char *ifname);

struct iw_hardware_entry *radioinfo_hardware(const struct iw_hardware_id *id);
int radioinfo_hardware_id_from_mtd(struct iw_hardware_id *id);
// data starts after the element header, and for the WPA vendor element after its OUI and type byte
// as well; len counts just the remaining bytes.
void radioinfo_parse_rsn(struct iw_crypto *c, const uint8_t *data, uint8_t len,
			 uint8_t defcipher, uint8_t defauth);

struct qconf_section *radioinfo_qconf_get_radio(const char *name, const char *type);
void radioinfo_qconf_free(void);
int radioinfo_hub_query(const char *ifname, const char *field, char *buf, size_t len);

#ifdef __cplusplus
}
#endif
