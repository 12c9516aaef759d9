/*
 * Undoes the content encodings of a response body with zlib, Brotli and Zstandard. Each decoder
 * takes the whole body as input and collects the output piece by piece, giving up with no value on
 * bad data, a stream cut short or output past the limit. The encodings are peeled off one at a
 * time, each result feeding the next decoder. The response is changed only once all of them have
 * succeeded.
 */
#include "platform/http/content_decoding.hpp"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "base/text.hpp"

namespace kiv {
namespace {

// Size of an output piece for zlib and Brotli. The limit is checked after each piece, so the
// output held exceeds it by at most this much before it is refused.
constexpr std::size_t kChunk = 64 * 1024;

// gzip, or zlib-wrapped deflate when `windowBits` says so; raw deflate with a
// negative one, for the servers that send "deflate" without the wrapper.
std::optional<std::string> inflateWith(const std::string& body, int windowBits, std::size_t limit) {
  z_stream stream{};
  if (inflateInit2(&stream, windowBits) != Z_OK) return std::nullopt;
  // Set up only after inflateInit2 succeeded; it frees zlib's state on every way out.
  std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&stream, inflateEnd);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  std::string out;
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    char buffer[kChunk];
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) return std::nullopt;
    out.append(buffer, sizeof buffer - stream.avail_out);
    if (out.size() > limit) return std::nullopt;
    // A full buffer may mean that more output is pending although the input is used up, so the
    // loop goes round again. If nothing is left to give, inflate returns Z_BUF_ERROR and the check
    // above ends it.
    if (status == Z_OK && stream.avail_in == 0 && stream.avail_out != 0)
      return std::nullopt;  // cut short
  }
  return out;
}

std::optional<std::string> unBrotli(const std::string& body, std::size_t limit) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  auto next = reinterpret_cast<const uint8_t*>(body.data());
  std::size_t available = body.size();
  std::string out;
  for (;;) {
    uint8_t buffer[kChunk];
    uint8_t* into = buffer;
    std::size_t room = sizeof buffer;
    auto result =
        BrotliDecoderDecompressStream(state.get(), &available, &next, &room, &into, nullptr);
    out.append(reinterpret_cast<char*>(buffer), sizeof buffer - room);
    if (out.size() > limit) return std::nullopt;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
    // All the input was handed over at the start, so a call for more means the stream was cut
    // short.
    if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return std::nullopt;
  }
}

std::optional<std::string> unZstd(const std::string& body, std::size_t limit) {
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> stream(ZSTD_createDStream(),
                                                                    ZSTD_freeDStream);
  if (!stream) return std::nullopt;
  ZSTD_inBuffer in{body.data(), body.size(), 0};
  std::string out;
  // Not zero at first, so that an empty body still enters the loop and is refused as cut short.
  // Later, zero means a frame is complete and flushed; input left after it starts another frame.
  std::size_t pending = 1;
  std::vector<char> buffer(ZSTD_DStreamOutSize());
  while (in.pos < in.size || pending != 0) {
    ZSTD_outBuffer chunk{buffer.data(), buffer.size(), 0};
    pending = ZSTD_decompressStream(stream.get(), &chunk, &in);
    if (ZSTD_isError(pending)) return std::nullopt;
    out.append(buffer.data(), chunk.pos);
    if (out.size() > limit) return std::nullopt;
    if (in.pos == in.size && chunk.pos == 0 && pending != 0) return std::nullopt;  // cut short
  }
  return out;
}

std::optional<std::string> decodeOne(const std::string& encoding, const std::string& body,
                                     std::size_t limit) {
  if (encoding == "identity") return body;
  // Adding 16 makes zlib expect a gzip wrapper: MAX_WBITS is 15, so 31 is gzip, 15 the zlib
  // wrapper and -15 raw deflate.
  if (encoding == "gzip" || encoding == "x-gzip") return inflateWith(body, 16 + MAX_WBITS, limit);
  if (encoding == "deflate") {
    // The wrapped form goes first, as its header and checksum let zlib reject raw data. The second
    // try starts again from the whole body.
    if (auto wrapped = inflateWith(body, MAX_WBITS, limit)) return wrapped;
    return inflateWith(body, -MAX_WBITS, limit);
  }
  if (encoding == "br") return unBrotli(body, limit);
  if (encoding == "zstd") return unZstd(body, limit);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> decodeContent(std::string_view encodings, const std::string& body,
                                         std::size_t limit) {
  auto applied = listItems(encodings);
  std::optional<std::string> decoded = body;
  // For "gzip, br" Brotli is undone first, then gzip. The limit applies to each decoder's output,
  // not just the last, and the first failure ends the loop.
  for (auto encoding = applied.rbegin(); encoding != applied.rend() && decoded; ++encoding)
    decoded = decodeOne(*encoding, *decoded, limit);
  return decoded;
}

// An empty result means success here, or nothing to decode, the reverse of decodeContent.
std::optional<std::string> decodeResponseBody(HttpResponse& response, std::size_t limit) {
  auto encodings = response.header("content-encoding");
  // A HEAD, 204 or 304 answer names the encoding of a body it does not carry.
  if (!encodings || response.body.empty()) return std::nullopt;
  auto decoded = decodeContent(*encodings, response.body, limit);
  if (!decoded) return "content not decodable: " + *encodings;
  response.body = std::move(*decoded);
  // The length counted the encoded bytes and no longer fits the new body. Names are compared in
  // lower case, since header names ignore case.
  std::erase_if(response.headers, [](const auto& header) {
    auto name = toLower(header.first);
    return name == "content-encoding" || name == "content-length";
  });
  return std::nullopt;
}

}  // namespace kiv
