// The `qconf` datatype against real configuration text read by the store.
#include "sysbox/validate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// Writes a small configuration file to a temporary directory and runs qconf expressions on it
// through dt_parse, which gets no store argument and so uses the real one. The package is named by
// its full path, and the file is removed at the end.
TEST(DatatypeStore, Lookups)
{
	char dir[] = "/tmp/dt-store-XXXXXX";
	ASSERT_TRUE(mkdtemp(dir));
	std::string pkg = std::string(dir) + "/net";
	FILE *f = fopen(pkg.c_str(), "w");
	ASSERT_TRUE(f);
	fputs("config interface 'lan'\n\tlist ifname 'eth0'\n\tlist ifname 'eth1'\n"
	      "config interface 'wan'\n\toption ifname 'eth2'\n"
	      "config switch\n\toption name 'sw0'\n", f);
	fclose(f);
	struct {
		std::string expr;
		const char *value;
		// The class of an accepted value, or 0 when nothing matches, which includes an option or a
		// package file that does not exist.
		int want;
	} cases[] = {
		{"qconf('" + pkg + "', 'lan', 'ifname')", "eth1", DT_STRING},
		{"qconf('" + pkg + "', 'lan', 'ifname')", "eth2", 0},
		{"qconf('" + pkg + "', 'wan', 'ifname')", "eth2", DT_STRING},
		{"qconf('" + pkg + "', 'wan', 'nosuch')", "eth2", 0},
		{"qconf('" + pkg + "', '@interface')", "wan", DT_STRING},
		{"qconf('" + pkg + "', '@interface')", "sw0", 0},
		{"qconf('" + pkg + "', '@interface', 'ifname')", "eth0", DT_STRING},
		{"qconf('" + pkg + "', '@switch', 'name')", "sw0", DT_STRING},
		{"or(qconf('" + pkg + "', '@switch', 'name'), qconf('" + pkg + "', 'wan', 'ifname'))", "eth2", DT_STRING},
		{"qconf('" + std::string(dir) + "/missing', 'lan', 'ifname')", "eth0", 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(dt_parse(c.expr.c_str(), c.value), c.want) << c.expr << " / " << c.value;
	// The directory must be empty before rmdir can remove it.
	unlink(pkg.c_str());
	rmdir(dir);
}

} // namespace
