#include "plugin-kit/Format.hpp"

#include <algorithm>
#include <cstdio>

namespace zirido {
namespace {

std::string textOf(const FormatArg& arg) {
  struct Visitor {
    std::string operator()(long long v) const { return std::to_string(v); }
    std::string operator()(unsigned long long v) const { return std::to_string(v); }
    std::string operator()(double v) const {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%g", v);
      return buf;
    }
    std::string operator()(const std::string& v) const { return v; }
  };
  return std::visit(Visitor{}, arg);
}

long long asSigned(const FormatArg& arg) {
  if (auto* v = std::get_if<long long>(&arg)) return *v;
  if (auto* v = std::get_if<unsigned long long>(&arg)) return static_cast<long long>(*v);
  if (auto* v = std::get_if<double>(&arg)) return static_cast<long long>(*v);
  return std::strtoll(std::get<std::string>(arg).c_str(), nullptr, 10);
}

unsigned long long asUnsigned(const FormatArg& arg) {
  if (auto* v = std::get_if<unsigned long long>(&arg)) return *v;
  if (auto* v = std::get_if<long long>(&arg)) return static_cast<unsigned long long>(*v);
  if (auto* v = std::get_if<double>(&arg)) return static_cast<unsigned long long>(*v);
  return std::strtoull(std::get<std::string>(arg).c_str(), nullptr, 10);
}

double asDouble(const FormatArg& arg) {
  if (auto* v = std::get_if<double>(&arg)) return *v;
  if (auto* v = std::get_if<long long>(&arg)) return static_cast<double>(*v);
  if (auto* v = std::get_if<unsigned long long>(&arg)) return static_cast<double>(*v);
  return std::strtod(std::get<std::string>(arg).c_str(), nullptr);
}

std::string pad(std::string digits, std::size_t width, bool zero, bool leftAlign) {
  if (digits.size() >= width) return digits;
  const std::size_t fill = width - digits.size();
  if (leftAlign) {
    digits.append(fill, ' ');
    return digits;
  }
  // Zeros go after a sign, spaces before it. Filled in place: GCC 12 at -O3 reports a
  // false overlap (-Wrestrict) for the concatenation of temporaries.
  const std::size_t at = zero && !digits.empty() && digits[0] == '-' ? 1 : 0;
  digits.insert(at, fill, zero ? '0' : ' ');
  return digits;
}

}  // namespace

std::string formatArgs(std::string_view fmt, const std::vector<FormatArg>& args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%' || i + 1 >= fmt.size()) {
      // The text up to the next placeholder, in one piece.
      const std::size_t end = std::min(fmt.find('%', i + 1), fmt.size());
      out.append(fmt.substr(i, end - i));
      i = end - 1;
      continue;
    }
    std::size_t j = i + 1;
    if (fmt[j] == '%') {
      out += '%';
      i = j;
      continue;
    }
    bool zero = false;
    bool leftAlign = false;
    for (; j < fmt.size() && (fmt[j] == '0' || fmt[j] == '-'); ++j) {
      (fmt[j] == '0' ? zero : leftAlign) = true;
    }
    std::size_t width = 0;
    for (; j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9'; ++j) width = width * 10 + (fmt[j] - '0');
    int precision = -1;
    if (j < fmt.size() && fmt[j] == '.') {
      precision = 0;
      for (++j; j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9'; ++j) precision = precision * 10 + (fmt[j] - '0');
    }
    while (j < fmt.size() && (fmt[j] == 'l' || fmt[j] == 'h' || fmt[j] == 'z' || fmt[j] == 'q')) ++j;
    if (j >= fmt.size()) {
      out.append(fmt.substr(i));
      break;
    }
    const char conv = fmt[j];
    if (std::string_view("@idusfxX").find(conv) == std::string_view::npos) {
      out.append(fmt.substr(i, j - i + 1));  // unknown conversion: keep it as written
      i = j;
      continue;
    }
    if (next >= args.size()) {
      out.append(fmt.substr(i, j - i + 1));  // missing argument: keep the placeholder
      i = j;
      continue;
    }
    const FormatArg& arg = args[next++];
    if ((conv == '@' || conv == 's') && width == 0 && std::holds_alternative<std::string>(arg)) {
      out += std::get<std::string>(arg);  // the common case, without a copy
      i = j;
      continue;
    }
    std::string piece;
    switch (conv) {
      case '@':
      case 's':
        piece = textOf(arg);
        break;
      case 'i':
      case 'd':
        piece = std::to_string(asSigned(arg));
        break;
      case 'u':
        piece = std::to_string(asUnsigned(arg));
        break;
      case 'x':
      case 'X': {
        char buf[32];
        std::snprintf(buf, sizeof buf, conv == 'x' ? "%llx" : "%llX", asUnsigned(arg));
        piece = buf;
        break;
      }
      case 'f': {
        char buf[512];
        std::snprintf(buf, sizeof buf, "%.*f", precision < 0 ? 6 : precision, asDouble(arg));
        piece = buf;
        break;
      }
    }
    out += pad(std::move(piece), width, zero && conv != '@' && conv != 's', leftAlign);
    i = j;
  }
  return out;
}

}  // namespace zirido
