// The snapshot layout over a flash volume held in memory.
#include "fsutils/snapshot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Erased flash reads as ones; a write may only clear bits, as on NOR.
std::vector<unsigned char> flash;
// With the 16 blocks that SetUp creates, the volume holds 65536 bytes.
constexpr uint32_t erase_size = 4096;
// Makes ram_read fail on demand; SetUp clears it so that one test cannot spoil the next.
bool fail_reads;

int ram_read(volume *, void *buf, uint64_t off, size_t len)
{
	// A range that runs past the end fails as a whole, with nothing copied.
	if (fail_reads || off + len > flash.size())
		return -1;
	memcpy(buf, flash.data() + off, len);
	return 0;
}

int ram_write(volume *, const void *buf, uint64_t off, size_t len)
{
	if (off + len > flash.size())
		return -1;
	auto *b = (const unsigned char *)buf;
	// Writing 0x0f over 0xf0 leaves 0x00, so data comes out right only where the range was erased
	// beforehand.
	for (size_t i = 0; i < len; i++)
		flash[off + i] &= b[i];
	return 0;
}

int ram_erase(volume *, uint64_t off, uint64_t len)
{
	// Offset and length must both be multiples of the block size; a range beyond the end is merely
	// cut short by the loop below.
	if (off % erase_size || len % erase_size)
		return -1;
	for (uint64_t i = off; i < off + len && i < flash.size(); i++)
		flash[i] = 0xff;
	return 0;
}

// Takes the size from the flash vector at the time of the call. The drv pointer is left null here
// and filled in by volume_find.
volume_ptr ram_find(std::string_view name)
{
	if (name != "ramflash")
		return nullptr;
	auto v = std::make_unique<volume>();
	v->name = name;
	v->size = flash.size();
	v->block_size = erase_size;
	v->type = VOL_NOR;
	return v;
}

// There is no init, stop, identify or erase_all, so the generic calls for init, identify and
// erase_all return -1 and the volume destructor skips stop.
driver ram_driver = {nullptr, "ram", nullptr, nullptr, nullptr, ram_find, nullptr, ram_read, ram_write, ram_erase, nullptr};

class Snapshot : public testing::Test {
protected:
	void SetUp() override
	{
		// The driver list lives as long as the process. Registering the same driver again would
		// rewrite its next pointer and bend the list into a ring, so that a search for an unknown
		// name would not end.
		static bool registered;
		if (!registered) {
			volume_register_driver(&ram_driver);
			registered = true;
		}
		// The flash must have its size before volume_find runs, because ram_find copies that size
		// into the volume.
		flash.assign(16 * erase_size, 0xff);
		fail_reads = false;
		v = volume_find("ramflash");
		ASSERT_TRUE(v);
		dir = testing::TempDir() + "snap" + std::to_string(getpid());
		mkdir(dir.c_str(), 0700);
	}
	void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

	std::string file(const std::string &name, size_t len, char fill)
	{
		std::string p = dir + "/" + name;
		std::ofstream(p) << std::string(len, fill);
		return p;
	}
	static std::string slurp(const std::string &p)
	{
		std::ifstream f(p);
		return {std::istreambuf_iterator<char>(f), {}};
	}

	volume_ptr v;
	std::string dir;
};

TEST_F(Snapshot, RecordOnFlashHasBigEndianHeaderAndPadsToBlocks)
{
	std::string in = file("a", 5000, 'x');
	ASSERT_EQ(snapshot_write_file(v.get(), 0, in.c_str(), 0x01020304, "DATA"), 0);
	// The four words are magic, type, sequence number and length; 5000 is 0x1388. The MD5 fills
	// bytes 16 to 31, so the data starts at byte 32.
	const unsigned char want[16] = {'Q', 'R', 'V', 'L', 'D', 'A', 'T', 'A', 1, 2, 3, 4, 0, 0, 0x13, 0x88};
	EXPECT_EQ(memcmp(flash.data(), want, sizeof(want)), 0);
	EXPECT_EQ(flash[32], 'x');
	// 5000 bytes and the header take two blocks; the block after them is erased.
	std::string out = dir + "/out";
	// 32 + 5000 = 5032 bytes need two blocks of 4096, so the record at block 0 is followed by
	// block 2.
	EXPECT_EQ(snapshot_read_file(v.get(), 0, out.c_str(), "DATA"), 2);
	EXPECT_EQ(slurp(out), slurp(in));
	EXPECT_EQ(snapshot_read_file(v.get(), 0, out.c_str(), "CONF"), -1);
}

TEST_F(Snapshot, ChainOfConsecutiveRecordsEndsAtNextFreeBlock)
{
	std::string a = file("a", 100, 'a'), b = file("b", 5000, 'b'), c = file("c", 10, 'c');
	// Record a takes block 0 only (132 bytes) and b takes blocks 1 and 2 (5032 bytes), which makes
	// block 3 the next free one.
	ASSERT_EQ(snapshot_write_file(v.get(), 0, a.c_str(), 7, "DATA"), 0);
	ASSERT_EQ(snapshot_write_file(v.get(), 1, b.c_str(), 8, "DATA"), 0);
	uint32_t seq = 0;
	EXPECT_EQ(snapshot_next_free(v.get(), &seq), 3);
	EXPECT_EQ(seq, 8u);
	// A record out of sequence is not part of the chain.
	ASSERT_EQ(snapshot_write_file(v.get(), 3, c.c_str(), 12, "DATA"), 0);
	// After 8 the chain would need number 9. The 12 ends it, so block 3 is still reported although
	// it has been written.
	EXPECT_EQ(snapshot_next_free(v.get(), &seq), 3);
	EXPECT_EQ(seq, 8u);
}

TEST_F(Snapshot, CorruptedDataFailsItsHashAndLeavesNoFile)
{
	std::string in = file("a", 300, 'q'), out = dir + "/out";
	ASSERT_EQ(snapshot_write_file(v.get(), 0, in.c_str(), 1, "DATA"), 0);
	// Byte 40 is the ninth data byte. The header stays intact, so only the hash can reveal the
	// change.
	flash[40] = 0;
	EXPECT_EQ(snapshot_read_file(v.get(), 0, out.c_str(), "DATA"), -1);
	EXPECT_NE(access(out.c_str(), F_OK), 0);
}

TEST_F(Snapshot, RefusesWhatDoesNotFitOrCannotBeRead)
{
	std::string big = file("big", 16 * erase_size, 'z'), missing = dir + "/none";
	// The file alone fills the volume, and the 32-byte header pushes it over the end.
	EXPECT_EQ(snapshot_write_file(v.get(), 0, big.c_str(), 1, "DATA"), -1);
	// Block 15 is the last one, but 4096 bytes and the header need two blocks.
	EXPECT_EQ(snapshot_write_file(v.get(), 15, file("two", erase_size, 'y').c_str(), 1, "DATA"), -1);
	EXPECT_EQ(snapshot_write_file(v.get(), 0, missing.c_str(), 1, "DATA"), -1);
	fail_reads = true;
	file_header h;
	EXPECT_EQ(snapshot_read_header(v.get(), 0, h), -1);
	EXPECT_EQ(snapshot_read_file(v.get(), 0, (dir + "/out").c_str(), "DATA"), -1);
}

TEST_F(Snapshot, SentinelAndVolatileCopiesAreFoundApart)
{
	std::string a = file("a", 100, 'a');
	ASSERT_EQ(snapshot_write_file(v.get(), 0, a.c_str(), 5, "DATA"), 0);
	{
		// Both write calls below take no file name; this path supplies their contents. It is
		// removed before the read back, so the data compared at the end must come from flash.
		std::ofstream("/tmp/config.tar.gz") << std::string(700, 'k');
	}
	ASSERT_EQ(volatile_write(v.get(), 5), 0);
	ASSERT_EQ(sentinel_write(v.get(), 5), 0);
	unlink("/tmp/config.tar.gz");
	file_header copy, sentinel;
	// The sentinel sits in the last of the 16 blocks, so reading it below returns 16, one past the
	// end of the volume.
	EXPECT_EQ(config_find(v.get(), &copy, &sentinel), 15);
	EXPECT_TRUE(snapshot_header_valid(copy, "CONF"));
	EXPECT_TRUE(snapshot_header_valid(sentinel, "CONF"));
	EXPECT_EQ(copy.seq, 5u);
	EXPECT_EQ(memcmp(copy.md5, sentinel.md5, sizeof(copy.md5)), 0);
	std::string out = dir + "/conf";
	EXPECT_EQ(snapshot_read_file(v.get(), 15, out.c_str(), "CONF"), 16);
	EXPECT_EQ(slurp(out), std::string(700, 'k'));
}

} // namespace
