#pragma once
// The Leitch Panacea's line protocol: the commands and the parsing of its text answers, no
// I/O. Every answer ends with the prompt ">"; the parts that matter begin with "Level ".
// Numbers are 1-based decimal on the wire.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plugin-kit/CMatrixZiridoer.hpp"
#include "plugin-kit/SerialExchange.hpp"

namespace zirido::panacea {

inline constexpr SerialLineSettings kLine{
    .speed = 9600, .parity = 'n', .dataBits = 8, .stopBits = 1, .flowControl = 'n'};
inline constexpr std::uint8_t kPrompt = '>';
inline constexpr std::int32_t kAnswerLimit = 4096;
inline constexpr double kAnswerTimeoutSeconds = 3.0;
// The routing is read back this long after an accepted take.
inline constexpr std::chrono::milliseconds kRefreshDelay{200};

inline constexpr std::string_view kSizeQuery = "I\r";
inline constexpr std::string_view kStatusQuery = "R\r";

// The take for 0-based indices: "X 0:<input>,<output>/1:<input>,<output>" with 1-based
// numbers, then line feed and carriage return. It always addresses levels 0 and 1.
std::string takeCommand(std::int32_t output, std::int32_t input);

// The answer's bytes as text; nothing when a byte is not ASCII.
std::optional<std::string> decodeAnswer(std::span<const std::uint8_t> bytes);

// The answer cut at every "Level "; the text before the first one is the first part.
std::vector<std::string_view> splitAtLevel(std::string_view answer);

// One level's size from a size-answer part such as "01: 32x32 VIDEO". Nothing when the part
// has another shape, when its size word begins with "-" (the level has no size), or when the
// word is not <inputs>x<outputs> with both between 1 and the 1024 the table holds.
struct LevelSize {
  std::int32_t level = 0;
  std::int32_t inputs = 0;
  std::int32_t outputs = 0;
};
std::optional<LevelSize> parseSizePart(std::string_view part);

// One level's routing from a status-answer part such as "01: 03,07;04,02". Items are
// "<output>,<input>" (1-based); items of another shape are skipped. Nothing when the part has
// another shape.
struct Crosspoint {
  std::int64_t output = 0;  // as the router wrote it; may lie outside any table
  std::int64_t input = 0;
};
struct LevelStatus {
  std::int32_t level = 0;
  std::vector<Crosspoint> items;
};
std::optional<LevelStatus> parseStatusPart(std::string_view part);

}  // namespace zirido::panacea
