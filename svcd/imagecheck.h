// The image validator's output: a JSON object read in pieces and turned into a table.
#pragma once

#include <span>

struct tlv_buf;
struct json_tokener;
struct json_object;

class imagecheck_reader {
public:
	imagecheck_reader();
	~imagecheck_reader();
	imagecheck_reader(const imagecheck_reader &) = delete;
	imagecheck_reader &operator=(const imagecheck_reader &) = delete;

	// Takes the next piece of output; the rest after a complete JSON value
	// is ignored. A parse error is reported on standard error and parsing
	// starts afresh with the next piece.
	void feed(std::span<const char> piece);
	// Adds the members of the object read to b. 0; -2 when the output held
	// no JSON object; -12 when the parser or the table could not be made.
	int finish(tlv_buf *b);

private:
	json_tokener *tok_;
	json_object *obj_ = nullptr;
};
