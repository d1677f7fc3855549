/*
 * Lists the files compiled into the program, each a name with its bytes.
 */
#pragma once
#include <string_view>
#include <vector>

namespace mp::frame {

struct EmbeddedFile {
  std::string_view name;
  std::string_view content;
};

const std::vector<EmbeddedFile>& embeddedFiles();

}  // namespace mp::frame
