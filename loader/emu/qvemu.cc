// qvemu: runs the boot image on an emulated MIPS32r2 core with the board's UART
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unicorn/unicorn.h>
#include <unistd.h>

#include "loader/tools/bootimg.h"

namespace {

// Loads the first segment of an ELF boot image into emulated RAM, runs it under Unicorn and
// reports how the run ended. main parses the options, maps RAM and the UART page and installs the
// hooks, which do the rest through one shared emu_run: on_code spots the hand-over, halts and
// cache instructions, the UART callbacks collect output and count misuse, and on_fault records bad
// addresses. After the run main writes the UART text to stdout, then the optional memory dump and
// report.
constexpr uint32_t RAM_BASE = 0x80000000;
constexpr uint32_t RAM_SIZE = 64u << 20;
constexpr uint32_t UART_PAGE = 0xBE000000;
constexpr uint32_t UART_THR = 0xC00, UART_LSR = 0xC14;
constexpr uint32_t INSN_SPIN = 0x1000FFFF; // b . (branch to itself)

struct emu_run {
	uc_engine *uc = nullptr;
	// The emulator works directly on this storage, so it must not be resized once mapped.
	std::vector<uint8_t> ram = std::vector<uint8_t>(RAM_SIZE);
	std::string uart;
	uint64_t lsr_reads = 0, bad_access = 0, insns = 0, handover_insns = 0, overruns = 0;
	unsigned busy_reads = 0, busy_left = 0; // the transmitter stays busy for this many status reads
	bool at_link = false, handed_over = false, keep_going = false;
	// Stays "limit" unless a hook or an emulator error replaces it, so it means that the
	// instruction budget ran out.
	std::string result = "limit";
	uint32_t regs_at_handover[5] = {}; // a0-a3, Status
	FILE *cache_log = nullptr;
	uint64_t cache_ops = 0;
};

uint32_t ram_word(const emu_run &r, uint64_t addr)
{
	// The sum is 64-bit so that it cannot wrap. Outside RAM the result is 0, which matches neither
	// instruction that on_code looks for.
	if (addr < RAM_BASE || addr + 4 > uint64_t(RAM_BASE) + RAM_SIZE)
		return 0;
	uint32_t w;
	std::memcpy(&w, &r.ram[addr - RAM_BASE], 4);
	return w;
}

uint32_t reg(uc_engine *uc, int id)
{
	uint32_t v = 0;
	uc_reg_read(uc, id, &v);
	return v;
}

void on_code(uc_engine *uc, uint64_t addr, uint32_t, void *user)
{
	emu_run &r = *static_cast<emu_run *>(user);
	if (addr >= BOOTIMG_LINK_BASE)
		r.at_link = true;
	// Reaching the load address counts only after code has run at the link base, because the image
	// itself may start at the load address.
	if (!r.handed_over && r.at_link && addr == BOOTIMG_LOAD_ADDR) {
		r.handed_over = true;
		// Taken before the counter goes up, so the first instruction of the kernel is not
		// included.
		r.handover_insns = r.insns;
		const int ids[5] = {UC_MIPS_REG_A0, UC_MIPS_REG_A1, UC_MIPS_REG_A2, UC_MIPS_REG_A3,
				    UC_MIPS_REG_CP0_STATUS};
		for (int i = 0; i < 5; i++)
			r.regs_at_handover[i] = reg(uc, ids[i]);
		r.result = "handover";
		if (!r.keep_going) {
			uc_emu_stop(uc);
			return;
		}
	}
	r.insns++;
	uint32_t insn = ram_word(r, addr);
	// A branch to itself would otherwise use up the whole instruction budget.
	if (insn == INSN_SPIN) {
		r.result = r.handed_over ? "kernel-halt" : "halt";
		uc_emu_stop(uc);
		return;
	}
	if ((insn >> 26) == 0x2F) { // CACHE op, offset(base)
		uint32_t base = reg(uc, UC_MIPS_REG_ZERO + ((insn >> 21) & 31));
		// The low 16 bits are a signed offset. For example, 0xBD01FFE0 is operation 01 on the
		// address in register 8 minus 32.
		uint32_t ea = base + uint32_t(int32_t(int16_t(insn & 0xFFFF)));
		r.cache_ops++;
		if (r.cache_log)
			std::fprintf(r.cache_log, "%02x %08x\n", (insn >> 16) & 31, ea);
	}
}

uint64_t on_uart_read(uc_engine *, uint64_t off, unsigned size, void *user)
{
	emu_run &r = *static_cast<emu_run *>(user);
	if (size != 4)
		r.bad_access++;
	if (off == UART_LSR) {
		r.lsr_reads++;
		// With -b 2, the first two status reads after a character return 0 and the third returns
		// 0x60.
		if (r.busy_left) {
			r.busy_left--;
			return 0;
		}
		return 0x60; // holding register and transmitter empty
	}
	return 0;
}

void on_uart_write(uc_engine *, uint64_t off, unsigned size, uint64_t value, void *user)
{
	emu_run &r = *static_cast<emu_run *>(user);
	// Only a 32-bit write to the transmit register is taken; any other write is counted and
	// dropped.
	if (size != 4 || off != UART_THR) {
		r.bad_access++;
		return;
	}
	// A character written before the busy reads are used up counts as an overrun but is still kept
	// in the output.
	if (r.busy_left)
		r.overruns++;
	r.busy_left = r.busy_reads;
	r.uart.push_back(char(value & 0xFF));
}

bool on_fault(uc_engine *, uc_mem_type, uint64_t addr, int, int64_t, void *user)
{
	emu_run &r = *static_cast<emu_run *>(user);
	char buf[40];
	std::snprintf(buf, sizeof buf, "fault %08llx", (unsigned long long)addr);
	r.result = buf;
	// Returning false makes Unicorn stop with an error; main keeps the fault text because the
	// result is no longer "limit".
	return false;
}

int usage()
{
	std::fputs("usage: qvemu [-l] [-k] [-a A0,A1,A2,A3] [-b N] [-c CACHELOG] [-r REPORT]\n"
		   "             [-d ADDR:LEN:FILE] [-m MAXINSNS] IMAGE\n"
		   "  -l  load the image at the loader's link base\n"
		   "  -k  go on after the hand-over until the kernel halts\n"
		   "  -b  the transmitter stays busy for N status reads after each character\n",
		   stderr);
	return 2;
}

int fail(const std::string &msg)
{
	std::fprintf(stderr, "qvemu: %s\n", msg.c_str());
	return 2;
}

uint32_t le32(const bootimg_bytes &b, size_t off)
{
	return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 |
	       uint32_t(b[off + 3]) << 24;
}

} // namespace

int main(int argc, char **argv)
{
	emu_run r;
	uint32_t args[4] = {0x00000002, 0x807FFF00, 0x807FFE00, 0x08000000};
	const char *report = nullptr, *cache = nullptr, *dump = nullptr;
	bool link = false;
	uint64_t max_insns = 2000000000;
	int opt;
	while ((opt = getopt(argc, argv, "lka:b:c:r:d:m:")) != -1) {
		switch (opt) {
		case 'l': link = true; break;
		case 'k': r.keep_going = true; break;
		case 'a':
			if (std::sscanf(optarg, "%x,%x,%x,%x", &args[0], &args[1], &args[2], &args[3]) != 4)
				return usage();
			break;
		case 'b': r.busy_reads = unsigned(std::strtoul(optarg, nullptr, 0)); break;
		case 'c': cache = optarg; break;
		case 'r': report = optarg; break;
		case 'd': dump = optarg; break;
		case 'm': max_insns = std::strtoull(optarg, nullptr, 0); break;
		default: return usage();
		}
	}
	if (optind + 1 != argc)
		return usage();

	bootimg_bytes img;
	std::string err;
	if (!bootimg_read_file(argv[optind], img, err))
		return fail(err);
	// The program header at 0x34 is 0x20 bytes long, so 0x54 bytes cover all header fields read
	// below. The size is tested first to keep those reads in bounds.
	if (img.size() < 0x54 || std::memcmp(img.data(), "\177ELF\1\1", 6) != 0 || le32(img, 0x1c) != 0x34)
		return fail("not a 32-bit little-endian ELF file with its program header at 0x34");
	uint32_t entry = le32(img, 0x18), off = le32(img, 0x38), vaddr = le32(img, 0x3c),
		 filesz = le32(img, 0x44);
	// Type 1 is a loadable segment; only the first program header is looked at. The sums are
	// 64-bit so that large header values cannot wrap past the checks.
	if (le32(img, 0x34) != 1 || uint64_t(off) + filesz > img.size() || vaddr < RAM_BASE ||
	    uint64_t(vaddr) + filesz > uint64_t(RAM_BASE) + RAM_SIZE)
		return fail("the loadable segment does not fit the emulated RAM");
	uint32_t load = link ? BOOTIMG_LINK_BASE : vaddr;
	std::memcpy(&r.ram[load - RAM_BASE], &img[off], filesz);
	// Keeps the entry at the same distance from the start of the segment wherever it is loaded.
	entry = entry - vaddr + load;

	if (uc_open(UC_ARCH_MIPS, uc_mode(UC_MODE_MIPS32 | UC_MODE_LITTLE_ENDIAN), &r.uc) != UC_ERR_OK)
		return fail("cannot open the emulator");
	// Unicorn accepts a CPU model only before the engine is initialised, which the mapping calls
	// below bring about.
	uc_ctl_set_cpu_model(r.uc, UC_CPU_MIPS32_74KF);
	uc_mem_map_ptr(r.uc, RAM_BASE, RAM_SIZE, UC_PROT_ALL, r.ram.data());
	uc_mmio_map(r.uc, UART_PAGE, 0x1000, on_uart_read, &r, on_uart_write, &r);
	uc_hook hcode, hfault;
	// A range whose start (1) lies above its end (0) tells Unicorn to hook all addresses.
	uc_hook_add(r.uc, &hcode, UC_HOOK_CODE, (void *)on_code, &r, 1, 0);
	uc_hook_add(r.uc, &hfault, UC_HOOK_MEM_INVALID, (void *)on_fault, &r, 1, 0);

	// Arguments of the boot loader, and junk elsewhere so that nothing relies on zeroes.
	const int aregs[4] = {UC_MIPS_REG_A0, UC_MIPS_REG_A1, UC_MIPS_REG_A2, UC_MIPS_REG_A3};
	// Must come before the arguments are written, since a0 to a3 are among these registers. The
	// low half holds the register's id, which shows where a stray value came from.
	for (int i = UC_MIPS_REG_1; i <= UC_MIPS_REG_31; i++) {
		uint32_t junk = 0xDEAD0000u | uint32_t(i);
		uc_reg_write(r.uc, i, &junk);
	}
	for (int i = 0; i < 4; i++)
		uc_reg_write(r.uc, aregs[i], &args[i]);
	uint32_t status = reg(r.uc, UC_MIPS_REG_CP0_STATUS) | 0x7; // IE, EXL, ERL as left behind
	uc_reg_write(r.uc, UC_MIPS_REG_CP0_STATUS, &status);

	if (cache && !(r.cache_log = std::fopen(cache, "w")))
		return fail(std::string(cache) + ": " + std::strerror(errno));
	// The zeros are the stop address and the timeout (none); the hooks or max_insns end the run.
	uc_err e = uc_emu_start(r.uc, entry, 0, 0, max_insns);
	if (e != UC_ERR_OK && r.result == "limit")
		r.result = std::string("error ") + uc_strerror(e);
	if (r.cache_log)
		std::fclose(r.cache_log);

	std::fwrite(r.uart.data(), 1, r.uart.size(), stdout);
	std::fflush(stdout);

	if (dump) {
		unsigned addr, len;
		int pos = 0;
		// sscanf does not count %n, hence 2, and pos stays 0 unless the second colon matched. For
		// "80001000:64:out.bin" pos is 12, where the file name begins; the address is hex, the
		// length decimal.
		if (std::sscanf(dump, "%x:%u:%n", &addr, &len, &pos) != 2 || !pos || addr < RAM_BASE ||
		    uint64_t(addr) + len > uint64_t(RAM_BASE) + RAM_SIZE)
			return fail(std::string("bad dump request: ") + dump);
		bootimg_bytes d(r.ram.begin() + (addr - RAM_BASE), r.ram.begin() + (addr - RAM_BASE) + len);
		if (!bootimg_write_file(dump + pos, d, err))
			return fail(err);
	}
	if (report) {
		FILE *f = std::fopen(report, "w");
		if (!f)
			return fail(std::string(report) + ": " + std::strerror(errno));
		std::fprintf(f, "result %s\n", r.result.c_str());
		if (r.handed_over) {
			std::fprintf(f, "a0 %08x\na1 %08x\na2 %08x\na3 %08x\nstatus %08x\n",
				     r.regs_at_handover[0], r.regs_at_handover[1], r.regs_at_handover[2],
				     r.regs_at_handover[3], r.regs_at_handover[4]);
			std::fprintf(f, "instructions %llu\n", (unsigned long long)r.handover_insns);
		}
		std::fprintf(f, "total_instructions %llu\n", (unsigned long long)r.insns);
		std::fprintf(f, "cache_ops %llu\n", (unsigned long long)r.cache_ops);
		std::fprintf(f, "uart_bytes %zu\nuart_lsr_reads %llu\nuart_bad_access %llu\nuart_overruns %llu\n",
			     r.uart.size(), (unsigned long long)r.lsr_reads,
			     (unsigned long long)r.bad_access, (unsigned long long)r.overruns);
		std::fclose(f);
	}
	uc_close(r.uc);
	// 0 stands for a hand-over or a halt and 3 for a fault, an emulator error or the limit; usage
	// and fail return 2.
	return r.result == "handover" || r.result == "halt" || r.result == "kernel-halt" ? 0 : 3;
}
