// Benchmark: typed messages (build, parse) and the JSON round trip through them.
#include "vazavuz/tlvmsg_json.h"

#include <benchmark/benchmark.h>
#include <json-c/json.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace {

// Shared by the builder and both item counts. The parse benchmark also names m998 and m999, so a
// smaller table would break its final check.
constexpr int table_members = 1000;

void build_table(tlv_buf *b)
{
	// Room for "m999" and its terminator with space to spare.
	char name[16];
	// Starts the message afresh in a buffer that may already have been used. The callers zero it
	// before the first call and free it after the last one.
	if (tlv_buf_init(b, 0) < 0)
		abort();
	void *t = tlvmsg_open_table(b, "table");
	for (int i = 0; i < table_members; i++) {
		snprintf(name, sizeof(name), "m%d", i);
		// Even members are strings and odd ones integers holding their own index, which is how
		// m999 can be checked against 999 later.
		if (i % 2)
			tlvmsg_add_u32(b, name, i);
		else
			tlvmsg_add_string(b, name, "some value of a member");
	}
	tlvmsg_close_table(b, t);
}

void BM_TableBuild(benchmark::State &state)
{
	tlv_buf b = {};
	for (auto _ : state) {
		build_table(&b);
		benchmark::DoNotOptimize(b.head);
	}
	state.SetItemsProcessed(state.iterations() * table_members);
	tlv_buf_free(&b);
}
BENCHMARK(BM_TableBuild);

// Eight named members looked up among the 1000 (every member is checked).
void BM_TableParse(benchmark::State &state)
{
	tlv_buf b = {};
	build_table(&b);
	// The table is the first attribute inside the head of the buffer, so its address is that of
	// the head's data.
	auto *table = (tlv_attr *)tlv_data(b.head);
	// The names come from the start, middle and end of the table. Two entries have no proper
	// match: m7 is stored as an integer but asked for as a string, and "none" is not in the table.
	static const tlvmsg_policy policy[] = {
		{"m0", TLVMSG_TYPE_STRING},   {"m1", TLVMSG_TYPE_INT32},
		{"m500", TLVMSG_TYPE_STRING}, {"m501", TLVMSG_TYPE_INT32},
		{"m998", TLVMSG_TYPE_STRING}, {"m999", TLVMSG_TYPE_INT32},
		{"m7", TLVMSG_TYPE_STRING},   {"none", TLVMSG_TYPE_STRING},
	};
	tlv_attr *tb[8];
	for (auto _ : state) {
		int r = tlvmsg_parse(policy, 8, tb, tlvmsg_data(table), tlvmsg_data_len(table));
		benchmark::DoNotOptimize(r);
	}
	// Entry 5 of the policy is m999. Checking it once after the loop keeps the check out of the
	// timing.
	if (!tb[5] || tlvmsg_get_u32(tb[5]) != 999)
		state.SkipWithError("parse result wrong");
	state.SetItemsProcessed(state.iterations() * table_members);
	tlv_buf_free(&b);
}
BENCHMARK(BM_TableParse);

// About 1 MiB of interface-status-like JSON.
const std::string &document()
{
	static std::string doc;
	// An empty string means not built yet; later calls return the finished text.
	if (!doc.empty())
		return doc;
	doc = "{\"interface\":[";
	char rec[1024];
	// The limit leaves room for one more record. A record adds at most 1023 bytes, so even with
	// the closing "]}" the text does not exceed 1 MiB.
	for (int i = 0; doc.size() < (1u << 20) - 1024; i++) {
		snprintf(rec, sizeof(rec),
			 "%s{\"interface\":\"lan%d\",\"up\":true,\"pending\":false,\"uptime\":%d,"
			 "\"l3_device\":\"br-lan%d\",\"proto\":\"static\",\"metric\":%d,"
			 "\"load\":%g,\"ipv4-address\":[{\"address\":\"192.168.%d.1\",\"mask\":24}],"
			 "\"route\":[{\"target\":\"0.0.0.0\",\"mask\":0,\"nexthop\":\"10.0.%d.1\"}],"
			 "\"dns-server\":[\"10.0.0.53\",\"10.0.1.53\"],\"note\":\"tab\\tquote\\\"\","
			 "\"data\":{}}",
			 i ? "," : "", i, 1000 + i * 7, i, i % 10, i / 3.0, i % 256, i % 256);
		doc += rec;
	}
	doc += "]}";
	return doc;
}

void BM_JsonC_ParsePrint(benchmark::State &state)
{
	const std::string &doc = document();
	for (auto _ : state) {
		json_object *o = json_tokener_parse(doc.c_str());
		// The printed text belongs to the object, so it is used before json_object_put and not
		// freed on its own.
		const char *s = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN);
		benchmark::DoNotOptimize(s);
		json_object_put(o);
	}
	state.SetBytesProcessed(state.iterations() * doc.size());
}
BENCHMARK(BM_JsonC_ParsePrint)->Unit(benchmark::kMillisecond);

void BM_Json_Tlvmsg_Json(benchmark::State &state)
{
	const std::string &doc = document();
	tlv_buf b = {};
	for (auto _ : state) {
		json_object *o = json_tokener_parse(doc.c_str());
		// The same buffer is started again in each iteration and freed once after the loop.
		if (tlv_buf_init(&b, 0) < 0)
			abort();
		if (!tlvmsg_add_object(&b, o))
			state.SkipWithError("conversion failed");
		// The JSON tree goes before the message is formatted, so the output has to come from the
		// message alone.
		json_object_put(o);
		char *s = tlvmsg_format_json(b.head, true);
		benchmark::DoNotOptimize(s);
		// Unlike the json-c text above, this string belongs to the caller.
		free(s);
	}
	state.SetBytesProcessed(state.iterations() * doc.size());
	tlv_buf_free(&b);
}
BENCHMARK(BM_Json_Tlvmsg_Json)->Unit(benchmark::kMillisecond);

// Console output plus the ratio of the round trip to json-c alone.
struct ratio_reporter : benchmark::ConsoleReporter {
	// Time per benchmark function name. A later report for the same name replaces the earlier one,
	// so a mean that follows its repetitions wins.
	std::map<std::string, double> real;

	ratio_reporter() : ConsoleReporter(OO_None) {}

	void ReportRuns(const std::vector<Run> &runs) override
	{
		// Single runs, or the mean of repetitions.
		for (const auto &r : runs)
			if (r.aggregate_name.empty() || r.aggregate_name == "mean")
				real[r.run_name.function_name] = r.GetAdjustedRealTime();
		ConsoleReporter::ReportRuns(runs);
	}

	void Finalize() override
	{
		ConsoleReporter::Finalize();
		auto a = real.find("BM_Json_Tlvmsg_Json"), b = real.find("BM_JsonC_ParsePrint");
		// A name filter on the command line can leave out either benchmark, and then no ratio is
		// printed. Both use milliseconds, so the units cancel: 12 ms against 10 ms prints 1.20x.
		if (a != real.end() && b != real.end() && b->second > 0)
			printf("JSON -> tlvmsg -> JSON of %zu bytes / json-c parse + print: %.2fx "
			       "(target <= 1.5x)\n", document().size(), a->second / b->second);
	}
};

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	ratio_reporter rep;
	benchmark::RunSpecifiedBenchmarks(&rep);
	benchmark::Shutdown();
	return 0;
}
