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
