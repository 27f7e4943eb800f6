// Load and export throughput of a generated 10,000-section package.
#include <string>
#include <benchmark/benchmark.h>
#include "qconf/qconf_priv.h"

// Named and anonymous sections with options and lists, as the shipped packages have.
static std::string generate(int sections)
{
	// The text depends on the index alone, so runs stay comparable. Even indexes give anonymous
	// rule sections and odd ones named hosts.
	std::string t;
	for (int i = 0; i < sections; i++) {
		if (i % 2)
			t += "config host 'host" + std::to_string(i) + "'\n";
		else
			t += "config rule\n";
		t += "\toption name 'entry " + std::to_string(i) + "'\n";
		// Both middle octets stay in range: section 9999 gives 9999 / 250 = 39 and 9999 % 250 =
		// 249, hence 10.39.249.1.
		t += "\toption ip '10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1'\n";
		t += "\toption enabled '1'\n";
		// The second value is written as two adjacent quoted pieces, so the parser also meets a
		// value that goes on after a closing quote.
		t += "\tlist port '" + std::to_string(i % 65536) + "'\n\tlist port 'it''s'\n\n";
	}
	return t;
}

static const std::string &text()
{
	// Built on the first call and then shared, so generating it costs the timed loops nothing.
	static const std::string t = generate(10000);
	return t;
}

static void BM_Load(benchmark::State &state)
{
	const std::string &t = text();
	for (auto _ : state) {
		qconf_context *ctx = qconf_alloc_context();
		qconf_package *p;
		if (qconf_import_text(ctx, t.data(), t.size(), "big", &p, true))
			state.SkipWithError("parse failed");
		benchmark::DoNotOptimize(p);
		// Freeing the context is part of the measured time, and each iteration starts from an
		// empty one.
		qconf_free_context(ctx);
	}
	state.SetBytesProcessed(state.iterations() * t.size());
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

static void BM_Export(benchmark::State &state)
{
	const std::string &t = text();
	qconf_context *ctx = qconf_alloc_context();
	qconf_package *p;
	qconf_import_text(ctx, t.data(), t.size(), "big", &p, true);
	size_t bytes = 0;
	for (auto _ : state) {
		std::string out;
		// The package is loaded once before the loop. Only formatting into a new string is timed.
		qconf_format_package(ctx, out, p, true);
		bytes += out.size();
		benchmark::DoNotOptimize(out.data());
	}
	state.SetBytesProcessed(bytes);
	qconf_free_context(ctx);
}
BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
