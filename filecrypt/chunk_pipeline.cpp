#include "filecrypt/chunk_pipeline.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace quorvan {

pipeline_result run_pipeline(input_file& input, std::span<const pipeline_sink> sinks,
                             const chunk_transform& transform) {
    const auto in = std::make_unique_for_overwrite<std::uint8_t[]>(pipeline_chunk_size);
    const auto out =
        std::make_unique_for_overwrite<std::uint8_t[]>(pipeline_chunk_size + pipeline_output_slack);
    std::vector<std::uint64_t> written(sinks.size(), 0);
    pipeline_result result;
    for (;;) {
        const read_result got = input.read(in.get(), pipeline_chunk_size);
        if (!got.ok) {
            result.status = transfer_status::read_failed;
            return result;
        }
        const std::size_t produced = transform(in.get(), got.size, out.get());
        for (std::size_t i = 0; i < sinks.size(); ++i) {
            const std::uint64_t room = sinks[i].limit - written[i];
            const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(room, produced));
            if (part == 0 || (result.dropped & (1U << i)) != 0 || sinks[i].file->write_all(out.get(), part)) {
                written[i] += part;
                continue;
            }
            if (sinks[i].required) {
                result.status = transfer_status::write_failed;
                result.failed_sink = i;
                return result;
            }
            result.dropped |= 1U << i;
        }
        if (got.size < pipeline_chunk_size) {
            return result;
        }
    }
}

}  // namespace quorvan
