#include "app/protocols/videohub/VideohubBlocks.hpp"

#include <string_view>

#include "app/platform/Format.hpp"

namespace zirido {
namespace {

std::string block(std::string_view header, const std::string& lines) {
  std::string out;
  out.reserve(header.size() + lines.size() + 3);
  out.append(header).append(":\n").append(lines).append("\n");
  return out;
}

std::string labelLine(std::int32_t index, const std::string& label) {
  return std::to_string(index) + " " + labelForWire(label) + "\n";
}

std::string labelAt(const std::vector<std::string>& labels, std::int32_t i) {
  return static_cast<std::size_t>(i) < labels.size() ? labels[static_cast<std::size_t>(i)] : std::string();
}

std::string labelLines(const std::vector<std::string>& labels, std::int32_t count) {
  std::string lines;
  for (std::int32_t i = 0; i < count; ++i) lines += labelLine(i, labelAt(labels, i));
  return lines;
}

// An output whose input is not known (or lies outside the inputs) has no routing line.
std::string routingLine(const HubState& state, std::int32_t o) {
  const auto i = static_cast<std::size_t>(o);
  if (i >= state.routing.size()) return {};
  const std::int32_t input = state.routing[i];
  if (input < 0 || input >= state.inputs) return {};
  return std::to_string(o) + " " + std::to_string(input) + "\n";
}

std::string lockLine(const HubState& state, std::int32_t o) {
  const auto i = static_cast<std::size_t>(o);
  const bool locked = i < state.locked.size() && state.locked[i];
  // A lock is never a client's own (the operator's, or another client's of the router): "L", never "O".
  return std::to_string(o) + (locked ? " L\n" : " U\n");
}

}  // namespace

std::string labelForWire(const std::string& label) {
  std::string out;
  out.reserve(label.size());
  for (char c : label) out += (c == '\n' || c == '\r') ? ' ' : c;
  // A reader cuts a label at "$$": break every pair so that the label arrives whole.
  for (std::size_t at = out.find("$$"); at != std::string::npos; at = out.find("$$", at + 1)) out[at + 1] = ' ';
  return out;
}

std::string renderPreamble() { return block("PROTOCOL PREAMBLE", "Version: 2.8\n"); }

std::string renderDevice(const HubState& state, const HubIdentity& identity) {
  std::string lines;
  lines += std::string("Device present: ") + (state.present ? "true" : "false") + "\n";
  lines += "Model name: " + labelForWire(identity.modelName) + "\n";
  if (!identity.friendlyName.empty()) lines += "Friendly name: " + labelForWire(identity.friendlyName) + "\n";
  lines += "Unique ID: " + identity.uniqueId + "\n";
  lines += "Video inputs: " + std::to_string(state.inputs) + "\n";
  lines += "Video processing units: 0\n";
  lines += "Video outputs: " + std::to_string(state.outputs) + "\n";
  lines += "Video monitoring outputs: 0\n";
  lines += "Serial ports: 0\n";
  return block("VIDEOHUB DEVICE", lines);
}

std::string renderInputLabels(const HubState& state) {
  return block("INPUT LABELS", labelLines(state.inputLabels, state.inputs));
}

std::string renderOutputLabels(const HubState& state) {
  return block("OUTPUT LABELS", labelLines(state.outputLabels, state.outputs));
}

std::string renderRouting(const HubState& state) {
  std::string lines;
  for (std::int32_t o = 0; o < state.outputs; ++o) lines += routingLine(state, o);
  return block("VIDEO OUTPUT ROUTING", lines);
}

std::string renderLocks(const HubState& state) {
  std::string lines;
  for (std::int32_t o = 0; o < state.outputs; ++o) lines += lockLine(state, o);
  return block("VIDEO OUTPUT LOCKS", lines);
}

std::string renderDump(const HubState& state, const HubIdentity& identity) {
  return renderPreamble() + renderDevice(state, identity) + renderInputLabels(state) + renderOutputLabels(state) +
         renderRouting(state) + renderLocks(state);
}

std::string renderEndPrelude() { return block("END PRELUDE", ""); }

std::string renderChanges(const HubState& before, const HubState& after, const HubIdentity& identity) {
  if (before.present != after.present || before.inputs != after.inputs || before.outputs != after.outputs) {
    // Every index may mean something else now: the device block, then every table whole.
    return renderDevice(after, identity) + renderInputLabels(after) + renderOutputLabels(after) +
           renderRouting(after) + renderLocks(after);
  }
  std::string inputLabels, outputLabels, routing, locks;
  for (std::int32_t i = 0; i < after.inputs; ++i) {
    if (labelAt(before.inputLabels, i) != labelAt(after.inputLabels, i)) inputLabels += labelLine(i, labelAt(after.inputLabels, i));
  }
  for (std::int32_t o = 0; o < after.outputs; ++o) {
    if (labelAt(before.outputLabels, o) != labelAt(after.outputLabels, o)) outputLabels += labelLine(o, labelAt(after.outputLabels, o));
    const std::string line = routingLine(after, o);
    if (line != routingLine(before, o)) routing += line;
    if (lockLine(before, o) != lockLine(after, o)) locks += lockLine(after, o);
  }
  std::string out;
  if (!inputLabels.empty()) out += block("INPUT LABELS", inputLabels);
  if (!outputLabels.empty()) out += block("OUTPUT LABELS", outputLabels);
  if (!routing.empty()) out += block("VIDEO OUTPUT ROUTING", routing);
  if (!locks.empty()) out += block("VIDEO OUTPUT LOCKS", locks);
  return out;
}

std::string renderRouteRequest(const std::vector<VideohubRoute>& routes, bool monitoring) {
  std::string lines;
  for (const VideohubRoute& route : routes) lines += format("%i %i\n", route.output, route.input);
  return block(monitoring ? "VIDEO MONITORING OUTPUT ROUTING" : "VIDEO OUTPUT ROUTING", lines);
}

}  // namespace zirido
