// The overlay state marker and the directory walks of the overlay.
#include "fsutils/overlay.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// Gives a test its own directory, named after the process number, and removes it with everything
// inside afterwards. The directory must not exist yet, because mkdir then fails and so does the
// setup.
class OverlayDir : public testing::Test {
protected:
	void SetUp() override
	{
		dir = testing::TempDir() + "ovl" + std::to_string(getpid());
		ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
	}
	void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
	void touch(const std::string &rel)
	{
		std::string p = dir + "/" + rel;
		// An output stream creates no directories, so the parents are made before the file is
		// opened.
		std::system(("mkdir -p $(dirname " + p + ")").c_str());
		std::ofstream(p) << "x";
	}
	bool exists(const std::string &rel)
	{
		// lstat looks at the entry itself, so a link counts as existing even when its target is
		// gone.
		struct stat st;
		return !lstat((dir + "/" + rel).c_str(), &st);
	}
	std::string dir;
};

TEST_F(OverlayDir, StateLinkReadsBackAndOddValuesAreUnknown)
{
	EXPECT_EQ(fs_state_get(dir), FS_STATE_UNKNOWN);
	ASSERT_EQ(fs_state_set(dir, FS_STATE_PENDING), 0);
	EXPECT_EQ(fs_state_get(dir), FS_STATE_PENDING);
	ASSERT_EQ(fs_state_set(dir, FS_STATE_READY), 0);
	EXPECT_EQ(fs_state_get(dir), FS_STATE_READY);
	// "2x" begins with a digit, so a parser that stops at the first odd character would wrongly
	// take it as a number.
	for (const char *odd : {"7", "-1", "2x"}) {
		// symlink fails on an existing name, so the link from the step before must go first.
		unlink((dir + "/.fs_state").c_str());
		ASSERT_EQ(symlink(odd, (dir + "/.fs_state").c_str()), 0) << odd;
		EXPECT_EQ(fs_state_get(dir), FS_STATE_UNKNOWN) << odd;
	}
	EXPECT_EQ(fs_state_set(dir + "/missing", FS_STATE_READY), -1);
}

TEST_F(OverlayDir, DeleteKeepsUpgradeArchiveAndItsDirectories)
{
	touch("upper/etc/config/network");
	touch("upper/fwupgrade.tgz");
	touch("upper/deep/a/fwupgrade.tgz");
	touch("upper/deep/b/file");
	touch("upper/.hidden/file");
	// With true the archive and its parents stay: upper/deep survives through a, while its sibling
	// b is removed.
	overlay_delete(dir, true);
	EXPECT_TRUE(exists("upper/fwupgrade.tgz"));
	EXPECT_TRUE(exists("upper/deep/a/fwupgrade.tgz"));
	EXPECT_FALSE(exists("upper/etc"));
	EXPECT_FALSE(exists("upper/deep/b"));
	overlay_delete(dir, false);
	EXPECT_FALSE(exists("upper/deep"));
	EXPECT_FALSE(exists("upper/fwupgrade.tgz"));
}

TEST_F(OverlayDir, DeleteDoesNotFollowLinksOutOfTheStore)
{
	// This directory lies beside the fixture's own, so TearDown does not reach it and the test
	// removes it itself.
	std::string outside = dir + "-outside";
	mkdir(outside.c_str(), 0755);
	std::ofstream(outside + "/precious") << "x";
	touch("upper/file");
	ASSERT_EQ(symlink(outside.c_str(), (dir + "/upper/link").c_str()), 0);
	overlay_delete(dir, false);
	struct stat st;
	EXPECT_EQ(stat((outside + "/precious").c_str(), &st), 0);
	std::system(("rm -rf " + outside).c_str());
}

} // namespace
