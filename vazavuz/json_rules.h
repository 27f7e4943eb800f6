// JSON rule engine: conditions, branches and commands over typed messages.
#pragma once

#include "vazavuz/avl.h"
#include "vazavuz/tlvmsg.h"

// A script: an array of blocks, kept with its name in one allocation.
struct json_rules_file {
	avl_node avl;		// in the context's cache, keyed by name
	bool running;		// being evaluated (include loop guard)
	tlv_attr *data;		// the rule array (a typed array attribute)
	const char *name;
};

struct json_rules_ctx;

// Commands other than the keywords: `name`, an array attribute holding the
// rest of the command with its strings expanded, and the variables table.
typedef void (*json_rules_command_cb)(json_rules_ctx *ctx, const char *name,
				      tlv_attr *args, tlv_attr *vars);
// Value of a variable that the table does not hold, or none.
typedef const char *(*json_rules_var_cb)(json_rules_ctx *ctx, const char *name,
					 tlv_attr *vars);
// Loads the named script at its first use; none when there is none.  The
// record (from json_rules_file_from_tlvmsg) then belongs to the context.
typedef json_rules_file *(*json_rules_file_cb)(json_rules_ctx *ctx, const char *name);
// Reports an error with the offending block.
typedef void (*json_rules_error_cb)(json_rules_ctx *ctx, const char *msg,
				    tlv_attr *context);

// Set the callbacks (those left unset get defaults in json_rules_init: no
// command, no extra variables, scripts read from the JSON file at the path
// given as name, errors ignored), then call json_rules_init.
struct json_rules_ctx {
	json_rules_command_cb handle_command;
	json_rules_var_cb handle_var;
	json_rules_file_cb handle_file;
	json_rules_error_cb handle_error;

	// Engine state.
	avl_tree files;		// script cache by name
	bool abort;		// `return` seen: end the whole run
};

void json_rules_init(json_rules_ctx *ctx);
// Drops every cached script.
void json_rules_free(json_rules_ctx *ctx);

// A script record holding copies of `name` and of the rule array at `data`
// (a typed array attribute of `len` bytes); none when it is malformed or
// memory runs out.  Free a record that no context owns with free().
json_rules_file *json_rules_file_from_tlvmsg(const char *name, const void *data,
					     unsigned len);

// Evaluate the named script (from the cache or, at its first use, through the
// file loader) with the variables table `vars` (a table or plain outer
// attribute of string members; may be none).
void json_rules_run(json_rules_ctx *ctx, const char *name, tlv_attr *vars);
// Evaluate a script record that the caller owns (not put into the cache).
void json_rules_run_file(json_rules_ctx *ctx, json_rules_file *file, tlv_attr *vars);

// The value of the string variable `name` in `vars`, else through the
// variable callback; none when neither has it.
const char *json_rules_find_var(json_rules_ctx *ctx, tlv_attr *vars, const char *name);
