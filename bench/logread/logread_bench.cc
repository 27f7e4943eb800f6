// Log reader figures: records parsed and formatted per second, and written to a file as logread -F does.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "sysbox/logread/logfmt.h"
#include "vazavuz/tlvmsg.h"

namespace {

// One record message as it comes off the daemon's pipe.
struct sample {
	tlv_buf b = {};
	sample()
	{
		if (tlv_buf_init(&b, 0) < 0)
			abort();
		tlvmsg_add_string(&b, "msg", "dnsmasq-dhcp[1234]: DHCPACK(br-lan) 192.168.1.20 00:11:22:33:44:55 host");
		tlvmsg_add_u32(&b, "id", 42);
		tlvmsg_add_u32(&b, "priority", 30);
		tlvmsg_add_u32(&b, "source", 1);
		tlvmsg_add_u64(&b, "time", 1700000000123ULL);
	}
	~sample() { tlv_buf_free(&b); }
};

void BM_ParseAndFormat(benchmark::State &state)
{
	setenv("TZ", "UTC", 1);
	sample s;
	char line[LOGFMT_BUF];
	for (auto _ : state) {
		logfmt_record r;
		logfmt_parse(s.b.head, &r);
		benchmark::DoNotOptimize(logfmt_line(line, &r, false));
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseAndFormat);

void BM_ParseAndFormatNetwork(benchmark::State &state)
{
	setenv("TZ", "UTC", 1);
	sample s;
	char line[LOGFMT_BUF];
	logfmt_net net = { "gw", "router", true };
	for (auto _ : state) {
		logfmt_record r;
		logfmt_parse(s.b.head, &r);
		benchmark::DoNotOptimize(logfmt_net_line(line, &r, &net));
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseAndFormatNetwork);

// Arg 1: each line flushed to the device, as the file output does; 0: not.
void BM_WriteToFile(benchmark::State &state)
{
	setenv("TZ", "UTC", 1);
	sample s;
	char path[] = "/tmp/logread-bench.XXXXXX";
	int fd = mkstemp(path);
	if (fd < 0) {
		state.SkipWithError("mkstemp");
		return;
	}
	char line[LOGFMT_BUF];
	for (auto _ : state) {
		logfmt_record r;
		logfmt_parse(s.b.head, &r);
		size_t n = logfmt_line(line, &r, false);
		if (write(fd, line, n) != (ssize_t)n) {
			state.SkipWithError("write");
			break;
		}
		if (state.range(0))
			fsync(fd);
	}
	state.SetItemsProcessed(state.iterations());
	close(fd);
	unlink(path);
}
BENCHMARK(BM_WriteToFile)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
