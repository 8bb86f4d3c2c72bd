// Scan read-out: start a programmed scan, read raw lines, end it; and the
// de-interleaving of one raw line into sensor order.
#pragma once

#include <cstdint>

int Asic_BeginReadout();
int Asic_WaitForData();
int Asic_ReadLines(std::uint8_t* buffer, std::int32_t lines);
int Asic_ReadLinesPostProcessed(std::uint8_t* buffer, std::int32_t lines);
int Asic_EndReadout();

int Scanner_DeinterleaveColorLine(std::uint8_t* line, std::uint32_t lineBytes,
                                  std::uint32_t channels, std::uint8_t eightBit);
int Scanner_DeinterleaveGrayLine(std::uint8_t* line, std::uint32_t lineBytes,
                                 std::uint32_t channels, std::uint8_t eightBit);

// The de-interleaving itself, from a raw line into a separate line of
// samples x planes samples: pixel i takes sample N-1-(i div c)-3(i mod c) of
// planes 1, 2, 0 (three planes) or of the one plane. samples >= 3.
void Scanner_DeinterleaveInto(const std::uint8_t* raw, std::uint8_t* out, std::uint32_t samples,
                              std::uint32_t planes, std::uint32_t sampleBytes);
