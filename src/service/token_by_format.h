// Tokenization and token text by model family.
#pragma once

#include <string>
#include <vector>

#include "llama.h"
#include "service/file_format.h"

namespace lectern::service {

std::vector<int> TokenizeByFormat(const std::string & input, FileFormat file_format);
std::string TokenToTextByFormat(llama_token id, FileFormat file_format);
llama_token GetEosTokenId(FileFormat file_format, int n_vocab);
std::string TokenVecToDebugString(const std::vector<int> & tokens);

}  // namespace lectern::service
