// The block loop of an export: both cards read once, in blocks, and every block handed to all
// writers, spread over conversion threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/error.h"
#include "core/wav/reader.h"
#include "core/wav/writer.h"

namespace quarnel::exporter {

enum class Source { Sd1, Sd2, Both };

struct ActiveWriter {
  wav::ChannelWriter writer;
  std::size_t job_index = 0;
  Source source = Source::Sd1;
  std::vector<bool> on_sd2;  ///< per channel, for Source::Both
};

/// Reads `count` frames of both cards in blocks of kBlockFrames and hands every block to every
/// writer, in order, on up to `threads` conversion threads (0: the default number).
/// `report(processed)` is called on the calling thread, in order, with the frames processed
/// after each block that every writer has taken. The error is the first one a loop that wrote
/// each block to every writer in job order before reading the next would have met: a writer's
/// failure at the lowest block before a read failure; nothing is reported from the failing block
/// on.
Result<void> run_block_pipeline(wav::MultiFileReader sd1, std::optional<wav::MultiFileReader> sd2,
                                std::size_t frame_bytes, std::vector<ActiveWriter>& writers,
                                unsigned threads, std::uint64_t count,
                                const std::function<void(std::uint64_t)>& report);

}  // namespace quarnel::exporter
