// vpath: the path language of vevidoreri, parsed once, run over json-c values.
#pragma once

#include <json-c/json.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct vpath_cond;

// One step of a path.
struct vpath_step {
	enum kind_t { MEMBER, ANY, INDEX, FIELDS, FILTER } kind;
	std::string name;                 // MEMBER
	long index = 0;                   // INDEX; negative counts from the end
	std::vector<std::string> fields;  // FIELDS: several members, one match
	std::unique_ptr<vpath_cond> cond; // FILTER
};

struct vpath {
	bool from_root = true;  // "$" (or the top "@") rather than the filtered element
	bool uses_root = false; // a filter refers to the document ("$")
	std::vector<vpath_step> steps;
};

// Operand of a comparison: a path, or a literal held as a json-c value.
struct vpath_operand {
	bool is_path = false;
	vpath path;
	json_object *literal = nullptr;
};

struct vpath_cond {
	enum kind_t { OR, AND, NOT, TEST, EQ, NE, LT, LE, GT, GE } kind;
	std::unique_ptr<vpath_cond> a, b; // OR, AND (a, b), NOT (a)
	vpath_operand left, right;        // TEST (left), comparisons
	~vpath_cond();
};

// Parses EXPR into PATH; on failure returns false with a one-line ERROR.
bool vpath_parse(std::string_view expr, vpath &path, std::string &error);

// Calls MATCH for every match of PATH in ROOT, in document order, with the
// values of the match (one, or one per present field of a final field
// list); a non-zero return ends the walk and is returned.
using vpath_match_cb = std::function<int(std::span<json_object *const>)>;
int vpath_run(const vpath &path, json_object *root, const vpath_match_cb &match);

// Parses the one JSON value of DATA (only blanks may follow it) into DOC
// (none for null); false with a one-line ERROR when it is not valid JSON.
bool vpath_parse_document(const char *data, size_t len, json_object *&doc, std::string &error);

// Runs the PATHS over the JSON text itself, all in one pass: the
// containers along the paths are walked in the text and only the values the
// paths reach (and, one by one, the values they pass over, which still have
// to be valid) are parsed, so memory stays small and the document is never
// built as a whole. MATCH[i] gets the matches of PATHS[i] in document order;
// the values it is handed live only during the call. FALLBACK means the
// document needs a whole parse to keep its meaning (a key given twice on a
// path, a "$" in a filter): discard what MATCH got and use vpath_run.
enum vpath_text_result { VPATH_TEXT_OK, VPATH_TEXT_FALLBACK, VPATH_TEXT_BADJSON };
vpath_text_result vpath_run_text(std::span<const vpath *const> paths, const char *data, size_t len,
				 std::span<const vpath_match_cb> match, std::string &error);

// Text of a selected value: strings as they are, true/false, null, numbers
// as written, containers as compact JSON.
std::string_view vpath_value_text(json_object *v);
