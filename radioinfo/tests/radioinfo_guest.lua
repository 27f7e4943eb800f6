-- The Lua binding over the access point wlan0 and its station wlan1.
local ri = require "radioinfo"
local fails = 0
local function check(ok, what, got)
	if not ok then
		io.stderr:write("FAIL: " .. what .. " (got " .. tostring(got) .. ")\n")
		fails = fails + 1
	end
end
local function eq(got, want, what) check(got == want, what .. " = " .. tostring(want), got) end

eq(ri.type("wlan0"), "nl80211", "type wlan0")
eq(ri.type("nosuch0"), nil, "type of a missing interface")
local nl = ri.nl80211
eq(nl.mode("nosuch0"), "Unknown", "mode of a missing interface")
eq(nl.channel("nosuch0"), nil, "channel of a missing interface")
eq(next(nl.assoclist("nosuch0")), nil, "assoclist of a missing interface")

-- The access point.
eq(nl.mode("wlan0"), "Master", "mode")
eq(nl.channel("wlan0"), 6, "channel")
eq(nl.frequency("wlan0"), 2437, "frequency")
eq(nl.channel("radio0"), 6, "channel through the radio section")
eq(nl.ssid("wlan0"), "quorvel-test", "ssid")
eq(nl.bssid("wlan0"), os.getenv("AP_MAC"), "bssid")
eq(nl.phyname("wlan0"), os.getenv("PHY0"), "phyname")
check(type(nl.txpower("wlan0")) == "number", "txpower is a number", nl.txpower("wlan0"))
eq(nl.quality_max("wlan0"), 70, "quality_max")
local c = nl.country("wlan0")
check(type(c) == "string" and #c == 2, "country has two letters", c)
-- A simulated radio has no bus identity and no calibration flash.
eq(nl.hardware_id("wlan0"), nil, "hardware_id")
eq(nl.hardware_name("wlan0"), "Generic MAC80211", "hardware_name")
eq(nl.txpower_offset("wlan0"), nil, "txpower_offset")
local hw = nl.hwmodelist("wlan0")
check(hw and hw.b and hw.g and hw.n, "hwmodelist b, g, n", hw)
local ht = nl.htmodelist("wlan0")
check(ht and ht.HT20, "htmodelist HT20", ht)
local enc = nl.encryption("wlan0")
check(enc and enc.enabled, "access point encrypted", enc)
eq(enc and enc.description, "WPA2 PSK (CCMP)", "access point encryption")
eq(enc and enc.wpa, 2, "WPA version bits")
eq(enc and enc.auth_suites[1], "PSK", "auth suite")

local stations = nl.assoclist("wlan0")
local sta = stations[os.getenv("STA_MAC")]
check(sta ~= nil, "station in the assoclist", next(stations))
if sta then
	check(type(sta.signal) == "number" and sta.signal < 0, "station signal in dBm", sta.signal)
	check(type(sta.tx_rate) == "number" and sta.tx_rate > 0, "station tx rate", sta.tx_rate)
	check(sta.rx_ht ~= nil and sta.tx_vht ~= nil, "rate flags present", sta.rx_ht)
end
local freqs = nl.freqlist("wlan0")
local seen = false
for _, f in ipairs(freqs) do
	if f.mhz == 2437 then seen = (f.channel == 6) end
end
check(seen, "freqlist holds channel 6 at 2437 MHz", #freqs)
local pw = nl.txpwrlist("wlan0")
check(pw and #pw > 1 and pw[1].dbm == 0 and pw[1].mw == 1, "txpwrlist from 0 dBm", pw and #pw)
local cl = nl.countrylist("wlan0")
eq(cl[1] and cl[1].alpha2, "00", "first country")
eq(cl[1] and cl[1].name, "World", "first country name")
check(#cl == 247, "every country listed", #cl)

-- The station: its daemon answers status and scans.
eq(nl.mode("wlan1"), "Client", "station mode")
eq(nl.ssid("wlan1"), "quorvel-test", "station ssid from the associated BSS")
eq(nl.frequency("wlan1"), 2437, "station frequency")
local s = nl.signal("wlan1")
check(s and s < 0, "station signal", s)
check(nl.quality("wlan1") and nl.quality("wlan1") > 0, "station quality", nl.quality("wlan1"))
check(nl.bitrate("wlan1") and nl.bitrate("wlan1") > 0, "station bitrate", nl.bitrate("wlan1"))
local senc = nl.encryption("wlan1")
eq(senc and senc.description, "WPA2 PSK (CCMP)", "station encryption from its daemon")
local found
for _, r in ipairs(nl.scanlist("wlan1")) do
	if r.ssid == "quorvel-test" then found = r end
end
check(found, "scan through the station daemon finds the access point", nil)
if found then
	eq(found.bssid, os.getenv("AP_MAC"), "scan bssid")
	eq(found.channel, 6, "scan channel")
	eq(found.mode, "Master", "scan mode")
	eq(found.encryption.description, "WPA2 PSK (CCMP)", "scan encryption")
	check(found.signal < 0, "scan signal", found.signal)
end
-- wlan2 has no station daemon: the backend scans through nl80211 itself
-- and reads the access point's elements.
local direct
for _, r in ipairs(nl.scanlist("wlan2")) do
	if r.ssid == "quorvel-test" then direct = r end
end
check(direct, "direct scan finds the access point", nil)
if direct then
	eq(direct.bssid, os.getenv("AP_MAC"), "direct scan bssid")
	eq(direct.channel, 6, "direct scan channel")
	eq(direct.mode, "Master", "direct scan mode")
	eq(direct.quality_max, 70, "direct scan quality_max")
	eq(direct.encryption.description, "WPA2 PSK (CCMP)", "direct scan encryption from the RSN element")
end

-- The Wireless Extensions view of the same station (the kernel's compatibility layer).
local we = ri.wext
eq(we.mode("wlan1"), "Client", "wext mode")
eq(we.frequency("wlan1"), 2437, "wext frequency")
eq(we.channel("wlan1"), 6, "wext channel")
eq(we.ssid("wlan1"), "quorvel-test", "wext ssid")
eq(we.bssid("wlan1"), os.getenv("AP_MAC"), "wext bssid")
eq(we.country("wlan1"), "00", "wext country")
eq(we.hardware_name("wlan1"), "Generic WEXT", "wext hardware_name")
eq(we.phyname("wlan1"), "wlan1", "wext phyname")
eq(we.encryption("wlan1"), nil, "wext encryption unsupported")
eq(next(we.assoclist("wlan1")), nil, "wext assoclist unsupported")
eq(we.mbssid_support("wlan1"), nil, "wext mbssid unsupported")
local wf = we.freqlist("wlan1")
check(#wf > 0, "wext freqlist from the range", #wf)
check(type(we.signal("wlan1")) == "number", "wext signal", we.signal("wlan1"))
ri.__gc()
os.exit(fails == 0 and 0 or 1)
