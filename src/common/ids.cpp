/*
 * Makes identifiers from one Mersenne Twister per process, seeded once from the random device and
 * shared by all threads behind a mutex.
 */
#include "common/ids.h"

#include <mutex>
#include <random>

namespace nimbra {
namespace {

uint64_t next_random() {
  static std::mutex mu;
  static std::mt19937_64 gen = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  std::lock_guard<std::mutex> lock(mu);
  return gen();
}

}  // namespace

std::string random_hex(size_t digits) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(digits);
  while (out.size() < digits) {
    uint64_t r = next_random();
    // One 64-bit draw gives up to sixteen digits, lowest four bits first.
    for (int i = 0; i < 16 && out.size() < digits; ++i, r >>= 4) out.push_back(hex[r & 0xF]);
  }
  return out;
}

std::string uuid4() {
  std::string h = random_hex(32);
  h[12] = '4';
  // The variant digit keeps its two low bits: 'e' is 14, 14 & 3 is 2, which picks 'a'.
  h[16] = "89ab"[std::stoi(h.substr(16, 1), nullptr, 16) & 3];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20, 12);
}

std::string new_id(const std::string& prefix, size_t digits) {
  std::string u = uuid4();
  std::string hex;
  for (char c : u)
    if (c != '-') hex.push_back(c);
  // More than 32 digits cannot be had; substr then returns all 32.
  return prefix + hex.substr(0, digits);
}

}  // namespace nimbra
