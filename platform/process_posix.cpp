#include "platform/process.h"

namespace quorvan {

command_arguments::command_arguments(int argc, char** argv) : count_(argc), values_(argv) {}

void standard_streams_carry_bytes() {}

}  // namespace quorvan
