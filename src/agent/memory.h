#pragma once
// Memory extraction: after a run has answered, the active model picks at most three lasting facts
// about the user (technology choices, project constraints, ways of communicating) from the exchange;
// they are stored as project memories and later runs see the relevant ones beside the latest user
// message. Optional (setting auto_memory) and never disturbs the run: every failure is swallowed.
#include <cstddef>
#include <string>

namespace nimbra::agent {

// User texts shorter than this (characters) teach nothing worth a model call.
inline constexpr size_t MEMORY_MIN_TEXT = 40;
// At most this many of the model's items are looked at.
inline constexpr size_t MEMORY_MAX_ITEMS = 3;

// The extraction prompt (one user message) for a user text and the run's answer.
std::string memory_prompt(const std::string& text, const std::string& answer);

// Whether an extracted content (trimmed) is kept: longer than 4 and shorter than 500 characters.
bool memory_content_fits(const std::string& content);

}  // namespace nimbra::agent
