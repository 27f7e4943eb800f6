// guard_restrict: what a sandboxed process 1 and its children may no longer do to the host.
#include "guard_restrict.h"

#include <cerrno>
#include <cstddef>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <iterator>
#include <span>
#include <vector>

namespace {

constexpr guard_devnum allowed[] = {
	{1, 3, "null"}, {1, 5, "zero"}, {1, 7, "full"}, {1, 8, "random"}, {1, 9, "urandom"},
	{5, 0, "tty"},  {5, 2, "ptmx"}, {10, 200, "net/tun"},
};

// Capabilities whose effect is host-wide: the namespaces do not cover them.
constexpr int host_wide[] = {
	CAP_SYS_TIME,     CAP_SYS_MODULE,  CAP_SYSLOG,      CAP_SYS_RAWIO,        CAP_SYS_PACCT,
	CAP_WAKE_ALARM,   CAP_BLOCK_SUSPEND, CAP_MAC_ADMIN, CAP_MAC_OVERRIDE,     CAP_AUDIT_CONTROL,
	CAP_AUDIT_READ,   CAP_DAC_READ_SEARCH, CAP_SYS_TTY_CONFIG, CAP_PERFMON,   CAP_BPF,
};

// Calls that act on the host whatever the namespaces, and that no dropped
// capability refuses.
constexpr long refused_calls[] = {
	SYS_swapon, SYS_swapoff, SYS_kexec_load, SYS_kexec_file_load, SYS_open_by_handle_at,
	SYS_iopl,   SYS_ioperm,  SYS_acct,
};

int drop_capabilities()
{
	for (int cap : host_wide)
		if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) && errno != EINVAL)
			return -errno;
	if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) && errno != EINVAL)
		return -errno;
	__user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
	__user_cap_data_struct data[2]{};
	if (syscall(SYS_capget, &hdr, data))
		return -errno;
	for (int cap : host_wide) {
		uint32_t bit = 1u << (cap % 32);
		data[cap / 32].effective &= ~bit;
		data[cap / 32].permitted &= ~bit;
		data[cap / 32].inheritable &= ~bit;
	}
	if (syscall(SYS_capset, &hdr, data))
		return -errno;
	return 0;
}

// The filter program, built as a list of classic BPF instructions.
class filter {
public:
	void stmt(uint16_t code, uint32_t k) { prog_.push_back(BPF_STMT(code, k)); }
	void jump(uint16_t op, uint32_t k, uint8_t t, uint8_t f)
	{
		prog_.push_back(BPF_JUMP(BPF_JMP | op | BPF_K, k, t, f));
	}
	void load(uint32_t off) { stmt(BPF_LD | BPF_W | BPF_ABS, off); }
	void ret(uint32_t v) { stmt(BPF_RET | BPF_K, v); }
	sock_fprog program() { return {(unsigned short)prog_.size(), prog_.data()}; }

	// A node call NR whose mode is argument MODE_ARG and device DEV_ARG: a
	// node that is no device passes, a device only when it is allowed.
	void node_call(long nr, int mode_arg, int dev_arg)
	{
		const uint8_t n = (uint8_t)std::size(allowed);
		load(offsetof(seccomp_data, nr));
		jump(BPF_JEQ, (uint32_t)nr, 0, (uint8_t)(n + 8)); // on to the next block
		load(arg(mode_arg));
		stmt(BPF_ALU | BPF_AND | BPF_K, S_IFMT);
		jump(BPF_JEQ, S_IFCHR, 2, 0);
		jump(BPF_JEQ, S_IFBLK, (uint8_t)(n + 2), 0); // no block device is allowed
		ret(SECCOMP_RET_ALLOW);
		load(arg(dev_arg));
		for (uint8_t i = 0; i < n; i++)
			jump(BPF_JEQ, allowed[i].major << 8 | allowed[i].minor, (uint8_t)(n - i), 0);
		ret(SECCOMP_RET_USER_NOTIF); // the watcher decides (a console) or refuses
		ret(SECCOMP_RET_ALLOW);
	}

	// Returns ACTION for every call of CALLS; goes on with the others.
	void calls(std::span<const long> calls, uint32_t action)
	{
		const uint8_t m = (uint8_t)calls.size();
		load(offsetof(seccomp_data, nr));
		for (uint8_t i = 0; i < m; i++)
			jump(BPF_JEQ, (uint32_t)calls[i], (uint8_t)(m - i), 0);
		stmt(BPF_JMP | BPF_JA, 1);
		ret(action);
	}

private:
	// The low half of argument I (the machine is little-endian).
	static uint32_t arg(int i) { return (uint32_t)(offsetof(seccomp_data, args) + 8 * i); }
	std::vector<sock_filter> prog_;
};

// Calls the watcher sees first: it mounts a fresh /proc, /sys or /dev itself
// and puts the board over it before the caller goes on.
constexpr long watched_calls[] = {SYS_mount, SYS_fsopen};

int install_filter(int &listener)
{
	filter f;
	f.load(offsetof(seccomp_data, arch));
	f.jump(BPF_JEQ, AUDIT_ARCH_X86_64, 1, 0);
	f.ret(SECCOMP_RET_ERRNO | EPERM);
	// The x32 calls share the architecture: refused as a whole.
	f.load(offsetof(seccomp_data, nr));
	f.jump(BPF_JGE, __X32_SYSCALL_BIT, 0, 1);
	f.ret(SECCOMP_RET_ERRNO | EPERM);
	f.node_call(SYS_mknod, 1, 2);
	f.node_call(SYS_mknodat, 2, 3);
	f.calls(refused_calls, SECCOMP_RET_ERRNO | EPERM);
	f.calls(watched_calls, SECCOMP_RET_USER_NOTIF);
	f.ret(SECCOMP_RET_ALLOW);
	sock_fprog prog = f.program();
	listener = (int)syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog);
	return listener < 0 ? -errno : 0;
}

} // namespace

std::span<const guard_devnum> guard_allowed_devices()
{
	return allowed;
}

int guard_restrict(int &listener)
{
	if (int r = drop_capabilities(); r < 0)
		return r;
	return install_filter(listener);
}
