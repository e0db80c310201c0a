// The frame format of the socket: a 4-byte big-endian length (the type byte
// plus the payload, never 0), a type byte, and the payload. "J" frames carry
// one JSON text; "D" frames a 4-byte big-endian channel number and terminal
// bytes.
//
// MaxFrame (4 MiB) is what Read accepts, and so what the daemon accepts from
// a peer. Frames the daemon sends may be larger: an fs.read reply of 3 MiB of
// data is over 4 MiB of Base64, and an exec reply may take half a
// connection's live queue (8 MiB). Frame does not check the limit, and a
// peer reading the daemon must allow for more.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/json.h"
#include "os/bufreader.h"

namespace dudave::wire {

inline constexpr uint32_t MaxFrame = 4 * 1024 * 1024;
inline constexpr char TypeJson = 'J';
inline constexpr char TypeData = 'D';

bool isEof(const Error& e);
bool isTooLarge(const Error& e);

// A finished frame: immutable once built, moved (never copied) into the
// outbound queue.
using Bytes = std::string;

// One frame whose payload is the parts in order, allocated once with room for
// exactly the whole frame. The 4 MiB limit is not checked here.
Bytes frame(char type, std::initializer_list<std::string_view> parts);
// The "J" frame of the value's compact JSON text.
Bytes json(const json::Value& v);
// The "D" frame for a channel.
Bytes data(uint32_t channel, std::string_view data);
// The first 9 bytes of the "D" frame of n data bytes, for a writer that sends
// the data from a buffer of its own without copying it into the frame.
Bytes dataHead(uint32_t channel, size_t n);

struct Frm {
  char type = 0;
  std::string payload;
};

// Reads exactly one frame. The length is checked before anything is
// allocated.
Result<Frm> read(os::BufReader& r);

struct Split {
  uint32_t channel = 0;
  std::string_view data;  // shares the payload's buffer
};
Result<Split> splitData(std::string_view payload);

}  // namespace dudave::wire
