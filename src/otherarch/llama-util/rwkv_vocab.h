// The vocabulary lists of RWKV models, which keep their token texts in files of their own beside
// the front end's executable.
#pragma once

#include <string>
#include <vector>

#define LECTERN_VOCAB_API __attribute__((visibility("default")))

// The token texts read from an RWKV vocabulary file; position = token id. The readers append.
LECTERN_VOCAB_API extern std::vector<std::string> rwkv_vocab;
// Entry b: the UTF-8 text of the code point GPT-2's byte-level encoding gives byte b.
LECTERN_VOCAB_API extern std::vector<std::string> special;

// Append the tokens of "rwkv_vocab.embd" / "rwkv_world_vocab.embd" in the executable's directory.
void read_rwkv_vocab();
void read_rwkv_world_vocab();

// The same readers over an explicit path.
void read_rwkv_vocab_file(const std::string & path);
void read_rwkv_world_vocab_file(const std::string & path);
