# Board identity of the older boards from the machine line of /proc/cpuinfo (sourced, never run).

# One row a line: a pattern for the machine text and the board identifier; the
# first matching row wins. Most rows match the end of the text, a few anywhere.
rezuvi_board_table() {
	cat <<'EOT'
*11AC NAS Router|11acnas
* 3G150B|3g150b
* 3G300M|3g300m
* 3G-6200N|3g-6200n
* 3G-6200NL|3g-6200nl
* A5-V11|a5-v11
* AI-BR100|ai-br100
* AIR3GII|air3gii
* ALL0256N-4M|all0256n-4M
* ALL0256N-8M|all0256n-8M
* ALL5002|all5002
* ALL5003|all5003
* AR670W|ar670w
* AR725W|ar725w
* ASL26555-8M|asl26555-8M
* ASL26555-16M|asl26555-16M
* ATP-52B|atp-52b
* AWAPN2403|awapn2403
* AWM002-EVB-4M|awm002-evb-4M
* AWM002-EVB-8M|awm002-evb-8M
* BC2|bc2
* BOCCO|bocco
* BR-6475ND|br-6475nd
* BROADWAY|broadway
* C108|c108
* C20I|c20i
* C50|c50
* CARAMBOLA|carambola
* CF-WR800N|cf-wr800n
* CS-QR10|cs-qr10
* CY-SWR1100|cy-swr1100
* D105|d105
* D240|d240
* DAP-1350|dap-1350
* DB-WRT01|db-wrt01
* DCH-M225|dch-m225
* DCS-930|dcs-930
* DCS-930L-B1|dcs-930l-b1
* DIR-300-B1|dir-300-b1
* DIR-300-B7|dir-300-b7
* DIR-320-B1|dir-320-b1
* DIR-600-B1|dir-600-b1
* DIR-610-A1|dir-610-a1
* DIR-615-D|dir-615-d
* DIR-615-H1|dir-615-h1
* DIR-620-A1|dir-620-a1
* DIR-620-D1|dir-620-d1
* DIR-645|dir-645
* DIR-810L|dir-810l
* DIR-860L-B1|dir-860l-b1
* TINY-AC|tiny-ac
* DUZUN-DM06|duzun-dm06
* DWR-512-B|dwr-512-b
* E1700|e1700
* ESR-9753|esr-9753
* EW1200|ew1200
* EX2700|ex2700
* EX3700|ex3700
* F5D8235-V1|f5d8235-v1
* F5D8235-V2|f5d8235-v2
* F7C027|f7c027
* FIREWRT|firewrt
* FONERA20N|fonera20n
* FREESTATION5|freestation5
* GL-MT300A|gl-mt300a
* GL-MT300N|gl-mt300n
* GL-MT750|gl-mt750
* GL-MT300N-V2|gl-mt300n-v2
* HC5661|hc5661
* HC5661A|hc5661a
* HC5761|hc5761
* HC5861|hc5861
* HC5962|hc5962
* HG255D|hg255d
* HLK-RM04|hlk-rm04
* HPM|hpm
* HT-TM02|ht-tm02
* HW550-3G|hw550-3g
* IP2202|ip2202
* JHR-N805R|jhr-n805r
* JHR-N825R|jhr-n825r
* JHR-N926R|jhr-n926r
* K2P|k2p
* M3|m3
* M4-4M|m4-4M
* M4-8M|m4-8M
* LINKITS7688|linkits7688
* M2M|m2m
* MAC1200RV2|mac1200rv2
* MICROWRT|microwrt
* MINIEMBPLUG|miniembplug
* MINIEMBWIFI|miniembwifi
* MIWIFI-MINI|miwifi-mini
* MIWIFI-NANO|miwifi-nano
* MLW221|mlw221
* MLWG2|mlwg2
* MOFI3500-3GN|mofi3500-3gn
* MPR-A1|mpr-a1
* MPR-A2|mpr-a2
* MR-102N|mr-102n
* MR200|mr200
*MT7620a + MT7530 evaluation*|mt7620a_mt7530
*MT7620a V22SG*|mt7620a_v22sg
*MT7621 evaluation*|mt7621
*MT7628AN evaluation*|mt7628
*MT7688 evaluation*|mt7688
* MZK-750DHP|mzk-750dhp
* MZK-DP150N|mzk-dp150n
* MZK-EX300NP|mzk-ex300np
* MZK-EX750NP|mzk-ex750np
*MZK-W300NH2*|mzk-w300nh2
*MZK-WDPR*|mzk-wdpr
* NA930|na930
* NBG-419N|nbg-419n
* NBG-419N2|nbg-419n2
* NEWIFI-D1|newifi-d1
* NCS601W|ncs601w
* NIXCORE-X1-8M|nixcore-x1-8M
* NIXCORE-X1-16M|nixcore-x1-16M
* NW718|nw718
* OMEGA2|omega2
* OMEGA2P|omega2p
* OY-0001|oy-0001
* PBR-D1|pbr-d1
* PBR-M1|pbr-m1
* PSG1208|psg1208
* PSG1218A|psg1218a
* PSG1218B|psg1218b
*PSR-680W*|psr-680w
* PWH2004|pwh2004
* PX-4885-4M|px-4885-4M
* PX-4885-8M|px-4885-8M
* ZTE-Q7|zte-q7
* R6220|r6220
* RE350-V1|re350-v1
* RE6500|re6500
* XDXRN502J|xdxrn502j
* RP-N53|rp-n53
* RT5350F-OLINUXINO|rt5350f-olinuxino
* RT5350F-OLINUXINO-EVB|rt5350f-olinuxino-evb
* RT-AC51U|rt-ac51u
* RT-G32-B1|rt-g32-b1
* RT-N10-PLUS|rt-n10-plus
* RT-N12P|rt-n12p
* RT-N13U|rt-n13u
* RT-N14U|rt-n14u
* RT-N15|rt-n15
* RT-N56U|rt-n56u
* RUT5XX|rut5xx
* SK-WB8|sk-wb8
* SAP-G3200U3|sap-g3200u3
*SL-R7205*|sl-r7205
* TEW-638APB-V2|tew-638apb-v2
* TEW-691GR|tew-691gr
* TEW-692GR|tew-692gr
* TEW-714TRU|tew-714tru
* TIMECLOUD|timecloud
* TL-WR840N-V4|tl-wr840n-v4
* TL-WR840N-V5|tl-wr840n-v5
* TL-WR841N-V13|tl-wr841n-v13
* U25AWF-H1|u25awf-h1
* U7628-01-128M-16M|u7628-01-128M-16M
* UBNT-ERX|ubnt-erx
* UBNT-ERX-SFP|ubnt-erx-sfp
* UR-326N4G|ur-326n4g
* UR-336UN|ur-336un
* V11ST-FE|v11st-fe
* V22RW-2X2|v22rw-2x2
* VOCORE-8M|vocore-8M
* VOCORE-16M|vocore-16M
* VOCORE2|vocore2
* VOCORE2LITE|vocore2lite
* VR500|vr500
* W150M|w150m
* W2914NSV2|w2914nsv2
* W306R-V20|w306r-v20
* W502U|w502u
* WCR-1166DS|wcr-1166ds
* WCR-150GN|wcr-150gn
* WE1026-5G-16M|we1026-5g-16m
* WF-2881|wf-2881
* WHR-1166D|whr-1166d
* WHR-300HP2|whr-300hp2
* WHR-600D|whr-600d
* WHR-G300N|whr-g300n
* WIZARD8800|wizard8800
* WIZFI630A|wizfi630a
* WL-330N|wl-330n
* WL-330N3G|wl-330n3g
* WL-351|wl-351
* WLI-TX4-AG300N|wli-tx4-ag300n
* WLR-6000|wlr-6000
* WMDR-143N|wmdr-143n
* WMR-300|wmr-300
* WN3000RPV3|wn3000rpv3
* WNCE2001|wnce2001
* WNDR3700V5|wndr3700v5
* WR512-3GN-4M|wr512-3gn-4M
* WR512-3GN-8M|wr512-3gn-8M
* WR6202|wr6202
* WRH-300CR|wrh-300cr
* WRTNODE|wrtnode
* WRTNODE2R|wrtnode2r
* WRTNODE2P|wrtnode2p
* WSR-1166|wsr-1166
* WSR-600|wsr-600
* WT1520-4M|wt1520-4M
* WT1520-8M|wt1520-8M
* WT3020-4M|wt3020-4M
* WT3020-8M|wt3020-8M
* WZR-AGL300NH|wzr-agl300nh
* X5|x5
* X8|x8
* Y1|y1
* Y1S|y1s
* ZBT-APE522II|zbt-ape522ii
* ZBT-CPE102|zbt-cpe102
* ZBT-WA05|zbt-wa05
* ZBT-WE1326|zbt-we1326
* ZBT-WE2026|zbt-we2026
* ZBT-WE826-16M|zbt-we826-16M
* ZBT-WE826-32M|zbt-we826-32M
* ZBT-WG2626|zbt-wg2626
* ZBT-WG3526-16M|zbt-wg3526-16M
* ZBT-WG3526-32M|zbt-wg3526-32M
* ZBT-WR8305RT|zbt-wr8305rt
*ZyXEL Keenetic|kn
* KN RC|kn_rc
* KN RF|kn_rf
* KNG RC|kng_rc
* YOUKU-YK1|youku-yk1
EOT
}

# rezuvi_board_detect: writes /tmp/sysinfo/board_name and model when the
# machine line names one of the boards of the table; nothing otherwise.
rezuvi_board_detect() {
	local machine pattern id
	# One run that stops at the first machine line.
	machine=$(sed -n '/^machine[[:blank:]]*: /{s///p;q;}' /proc/cpuinfo 2>/dev/null)
	[ -n "$machine" ] || return 0
	while IFS='|' read -r pattern id; do
		# The pattern is ours; the machine text is only ever the subject.
		case "$machine" in
		$pattern)
			mkdir -p /tmp/sysinfo
			printf '%s\n' "$id" > /tmp/sysinfo/board_name
			printf '%s\n' "$machine" > /tmp/sysinfo/model
			return 0
			;;
		esac
	done <<EOT
$(rezuvi_board_table)
EOT
	return 0
}
