// The snapshot layout of raw flash: a chain of checksummed records in erase blocks.
#include "fsutils/snapshot.h"

#include "fsutils/fsutil.h"
#include "fsutils/overlay.h"
#include "vazavuz/applog.h"
#include "vazavuz/md5.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Keeps files in raw flash as records, each a header and its data starting on an erase block. DATA
// records form a chain from block 0; a CONF record right behind it is the working copy of the
// configuration, and another towards the end of the device is the sentinel. mount_snapshot drops
// whichever of the two does not belong to the chain, rebuilds a missing or differing one from the
// other by way of a temporary file, then stacks two tmpfs overlays and has the snapshot tool fill
// them.
constexpr int header_size = 32;
constexpr size_t chunk = 256;
const char config_file[] = "/tmp/config.tar.gz";

// On flash a header is four bytes of magic, four of type and six big-endian words: sequence,
// length and four of digest, 8 + 24 = 32 bytes. memcpy lets the buffer have any alignment.
void header_from_wire(file_header &h, const unsigned char *w)
{
	memcpy(h.magic, w, 4);
	memcpy(h.type, w + 4, 4);
	uint32_t words[6];
	memcpy(words, w + 8, sizeof(words));
	h.seq = ntohl(words[0]);
	h.length = ntohl(words[1]);
	for (int i = 0; i < 4; i++)
		h.md5[i] = ntohl(words[2 + i]);
}

void header_to_wire(const file_header &h, unsigned char *w)
{
	memcpy(w, h.magic, 4);
	memcpy(w + 4, h.type, 4);
	uint32_t words[6] = {htonl(h.seq), htonl(h.length)};
	for (int i = 0; i < 4; i++)
		words[2 + i] = htonl(h.md5[i]);
	memcpy(w + 8, words, sizeof(words));
}

// The digest as the four header words: each word read in the machine's order.
void md5_words(const unsigned char digest[16], uint32_t out[4])
{
	memcpy(out, digest, 16);
}

// Blocks taken by a record of LENGTH data bytes.
uint32_t record_blocks(volume *v, uint32_t length)
{
	// Rounds up with the header counted in: with blocks of 65536 bytes, 65504 data bytes still fit
	// one block and 65505 take two.
	return (length + header_size + v->block_size - 1) / v->block_size;
}

} // namespace

int snapshot_read_header(volume *v, int block, file_header &hdr)
{
	unsigned char w[header_size];
	if (volume_read(v, w, (uint64_t)block * v->block_size, sizeof(w))) {
		applog(LOG_ERR, "failed to read header");
		return -1;
	}
	header_from_wire(hdr, w);
	return 0;
}

bool snapshot_header_valid(const file_header &h, const char *type)
{
	// The length bounds belong to the check because callers compute block counts and read loops
	// from h.length. TYPE must have at least four characters.
	return !memcmp(h.magic, "QRVL", 4) && !memcmp(h.type, type, 4) && h.length >= 1 && h.length <= snap_max_length;
}

int verify_file_hash(const char *file, const uint32_t md5[4])
{
	unsigned char digest[16];
	if (md5sum(file, digest) < 0) {
		applog(LOG_ERR, "failed to generate md5 sum");
		return -1;
	}
	uint32_t words[4];
	md5_words(digest, words);
	if (memcmp(words, md5, sizeof(words))) {
		applog(LOG_ERR, "failed to verify hash of %s.", file);
		return -1;
	}
	return 0;
}

int snapshot_next_free(volume *v, uint32_t *seq)
{
	// The block size is a divisor in record_blocks, and with 0 the walk below would have no
	// bounds.
	if (!v->block_size)
		return -1;
	file_header h;
	int block = 0;
	bool first = true;
	uint32_t last = 0;
	while ((uint64_t)block * v->block_size < v->size) {
		if (snapshot_read_header(v, block, h) || !snapshot_header_valid(h, "DATA"))
			break;
		// The first record may carry any number, later ones must rise by one: 7, 8, 10 ends the
		// chain before 10. After the highest 32-bit number comes 0.
		if (!first && h.seq != last + 1)
			break;
		first = false;
		last = h.seq;
		block += record_blocks(v, h.length);
	}
	*seq = first ? (uint32_t)rand() : last;
	// The block behind the last valid record, or 0 for an empty chain; in that case *seq is a
	// random number that belongs to no record.
	return block;
}

int config_find(volume *v, file_header *copy, file_header *sentinel)
{
	uint32_t seq;
	int next = snapshot_next_free(v, &seq);
	// Cleared ahead of any return, so a caller can tell from the magic whether a working copy was
	// found.
	memset(copy, 0, sizeof(*copy));
	memset(sentinel, 0, sizeof(*sentinel));
	if (next < 0)
		return -1;
	if (snapshot_read_header(v, next, *copy) || !snapshot_header_valid(*copy, "CONF"))
		memset(copy, 0, sizeof(*copy));
	int blocks = (int)(v->size / v->block_size);
	// Searches from the end of the device and leaves out block 0, so a sentinel that was found
	// always has a block above 0.
	for (int b = blocks - 1; b > 0; b--) {
		// This is the working copy's place, which must not be taken for the sentinel.
		if (b == next)
			continue;
		if (snapshot_read_header(v, b, *sentinel))
			return -1;
		if (snapshot_header_valid(*sentinel, "CONF"))
			return b;
	}
	memset(sentinel, 0, sizeof(*sentinel));
	return -1;
}

int snapshot_read_file(volume *v, int block, const char *file, const char *type)
{
	file_header h;
	if (snapshot_read_header(v, block, h) || !snapshot_header_valid(h, type))
		return -1;
	unique_fd out(open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700));
	if (!out) {
		applog(LOG_ERR, "failed to open %s", file);
		return -1;
	}
	uint64_t at = (uint64_t)block * v->block_size + header_size;
	unsigned char buf[chunk];
	for (uint32_t left = h.length; left;) {
		size_t n = left < chunk ? left : chunk;
		if (volume_read(v, buf, at, n) || write(out.get(), buf, n) != (ssize_t)n) {
			unlink(file);
			return -1;
		}
		at += n;
		left -= (uint32_t)n;
	}
	// The digest is taken from the file as written, which covers both the flash and the copying.
	// On a mismatch the file is removed, so no caller works with damaged content.
	if (fsync(out.get()) || verify_file_hash(file, h.md5)) {
		applog(LOG_ERR, "md5 verification failed");
		unlink(file);
		return -1;
	}
	// The block behind this record, where the next one of a chain would start.
	return block + (int)record_blocks(v, h.length);
}

int snapshot_write_file(volume *v, int block, const char *file, uint32_t seq, const char *type)
{
	struct stat st;
	unsigned char digest[16];
	// md5sum's result is compared with the size, so a file that was not digested in full is
	// refused.
	if (stat(file, &st) || md5sum(file, digest) != st.st_size) {
		applog(LOG_ERR, "stat failed on %s", file);
		return -1;
	}
	if (st.st_size < 1 || (uint64_t)st.st_size > snap_max_length) {
		applog(LOG_ERR, "upgrade is too big for the flash");
		return -1;
	}
	file_header h{};
	memcpy(h.magic, "QRVL", 4);
	memcpy(h.type, type, 4);
	h.seq = seq;
	h.length = (uint32_t)st.st_size;
	md5_words(digest, h.md5);
	uint32_t blocks = record_blocks(v, h.length);
	uint64_t start = (uint64_t)block * v->block_size, end = start + (uint64_t)blocks * v->block_size;
	if (block < 0 || end > v->size) {
		applog(LOG_ERR, "upgrade is too big for the flash");
		return -1;
	}
	// One more block goes, so that a chain ends behind the new record.
	uint64_t erase = end < v->size ? end + v->block_size - start : end - start;
	// A record of two blocks at block 5 thus erases 5, 6 and 7; one that reaches the end of the
	// device erases only its own.
	if (volume_erase(v, start, erase))
		return -1;
	unsigned char w[header_size];
	header_to_wire(h, w);
	// The header goes first, so if writing the data breaks off, the record still looks valid by
	// its header; the digest check in snapshot_read_file is what turns it down.
	if (volume_write(v, w, start, sizeof(w))) {
		applog(LOG_ERR, "failed to write header");
		return -1;
	}
	unique_fd in(open(file, O_RDONLY | O_CLOEXEC));
	if (!in) {
		applog(LOG_ERR, "failed to open %s", file);
		return -1;
	}
	unsigned char buf[chunk];
	uint64_t at = start + header_size;
	// Goes in pieces of at most 256 bytes: a length of 600 makes 256, 256 and 88.
	for (uint32_t left = h.length; left;) {
		size_t n = left < chunk ? left : chunk;
		if (read(in.get(), buf, n) != (ssize_t)n || volume_write(v, buf, at, n))
			return -1;
		at += n;
		left -= (uint32_t)n;
	}
	return 0;
}

int sentinel_write(volume *v, uint32_t seq)
{
	struct stat st;
	if (stat(config_file, &st)) {
		applog(LOG_ERR, "failed to stat %s", config_file);
		return -1;
	}
	// Places the record so that it ends with the device: of 100 blocks, a configuration that needs
	// 2 starts at block 98. If it needs more than there are, the start becomes 0 and
	// snapshot_write_file refuses it.
	int64_t blocks = (int64_t)(v->size / v->block_size) - record_blocks(v, (uint32_t)st.st_size);
	if (blocks < 0)
		blocks = 0;
	if (snapshot_write_file(v, (int)blocks, config_file, seq, "CONF")) {
		applog(LOG_ERR, "failed to write sentinel");
		return -1;
	}
	applog(LOG_INFO, "wrote %s sentinel", config_file);
	return 0;
}

int volatile_write(volume *v, uint32_t seq)
{
	uint32_t chain;
	// Only the position is used; the record carries the caller's SEQ, not the chain's.
	int block = snapshot_next_free(v, &chain);
	if (block < 0 || snapshot_write_file(v, block, config_file, seq, "CONF")) {
		applog(LOG_ERR, "failed to write %s", config_file);
		return -1;
	}
	applog(LOG_INFO, "wrote %s", config_file);
	return 0;
}

int mount_snapshot(volume *v)
{
	uint32_t seq;
	file_header copy, sentinel;
	int next = snapshot_next_free(v, &seq);
	int sblock = config_find(v, &copy, &sentinel);
	bool have_copy = !memcmp(copy.magic, "QRVL", 4), have_sentinel = sblock > 0;
	// A configuration belongs to the chain whose last number it carries. With any other number it
	// is erased here, and the sentinel is treated the same way below.
	if (have_copy && copy.seq != seq) {
		(void)volume_erase(v, (uint64_t)next * v->block_size, 2ull * v->block_size);
		have_copy = false;
	}
	if (have_sentinel && sentinel.seq != seq) {
		(void)volume_erase(v, (uint64_t)sblock * v->block_size, v->block_size);
		have_sentinel = false;
	}
	// When both exist but differ, the working copy wins and the sentinel is rewritten from it.
	if (have_copy && (!have_sentinel || memcmp(copy.md5, sentinel.md5, sizeof(copy.md5)) || copy.seq != sentinel.seq)) {
		if (snapshot_read_file(v, next, config_file, "CONF") < 0 || sentinel_write(v, copy.seq))
			applog(LOG_ERR, "failed to write sentinel data");
	} else if (!have_copy && have_sentinel && next >= 0) {
		if (snapshot_read_file(v, sblock, config_file, "CONF") >= 0)
			(void)volatile_write(v, sentinel.seq);
	} else if (have_copy && have_sentinel) {
		applog(LOG_INFO, "config in sync");
	}
	unlink(config_file);

	// Seen by the tools started below, and removed again at the end so that later children do not
	// inherit it.
	setenv("SNAPSHOT", "magic", 1);
	mkdir("/overlay", 0755);
	if (!mount("tmpfs", "/overlay", "tmpfs", MS_NOATIME, "mode=0755") && !fopivot("/overlay", "/rom")) {
		const char *unpack[] = {"/sbin/snapshot", "unpack", nullptr};
		(void)run_wait(unpack);
		// Needs the unpacked files, since the whiteout links it applies come from them.
		handle_whiteout("/overlay/");
		mkdir("/volatile", 0700);
		// The second overlay lies on top of the first, so configuration changes stay apart from
		// the snapshot's files. The switch leaves the earlier mounts below /rom; the two moves
		// bring /volatile back, and the original root from /rom/rom to /rom.
		if (!mount("tmpfs", "/volatile", "tmpfs", MS_NOATIME, "mode=0755") && !fopivot("/volatile", "/rom")) {
			(void)mount_move("/rom", "", "/volatile");
			(void)mount_move("/rom", "", "/rom");
			const char *config[] = {"/sbin/snapshot", "config_unpack", nullptr};
			(void)run_wait(config);
			handle_whiteout("/volatile/");
		}
	}
	unsetenv("SNAPSHOT");
	return -1;
}
