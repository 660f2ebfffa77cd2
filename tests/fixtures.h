// Small files for the tests, built in memory and written to a scratch
// folder that is removed afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

using Bytes = std::string;

Bytes readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const Bytes& bytes);

// A scratch folder, removed with everything in it when the test ends.
struct ScratchDir {
    std::filesystem::path path;
    ScratchDir();
    ~ScratchDir();
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// An uncompressed TGA: the 18-byte header, `idLength` bytes of
// identification, a colour map of `colourMapEntries` entries of
// `colourMapBits` bits (each stored in whole bytes), then `pixels` as given.
Bytes tgaFile(int imageType, int depth, int width, int height, const Bytes& pixels,
              int idLength = 0, int colourMapEntries = 0, int colourMapBits = 24);

// `pixels` (of `format` bytes each) as TGA run-length packets: repeated
// pixels as one, the rest as they are, packets running on across rows.
Bytes runLengthPixels(const Bytes& pixels, int format);

// PNG pieces: the signature, a chunk with its checksum, a header chunk,
// and bytes compressed as zlib does for IDAT chunks.
extern const Bytes kPngSignature;
Bytes pngChunk(const char* type, const Bytes& data);
Bytes pngHeader(std::uint32_t width, std::uint32_t height, int depth, int colourType);
Bytes zlibCompressed(const Bytes& raw);

// FNV-1a of `bytes`: how the tests keep an independent decoder's pixels.
std::uint64_t fnv1a(const Bytes& bytes);

// The QIV file the tool should write: header and pixel bytes.
Bytes qivFile(std::int32_t width, std::int32_t height, const Bytes& pixels);

// Little-endian pieces.
Bytes le16(unsigned v);
Bytes le32(std::uint32_t v);

// A BMP file header followed by `dib` (header, masks, table and bits);
// the bits start at `bitsOffset` from the start of the file.
Bytes bmpFileHeader(std::uint32_t fileSize, std::uint32_t bitsOffset);
Bytes infoHeader(std::int32_t width, std::int32_t height, int bitCount, std::uint32_t compression,
                 std::uint32_t sizeImage = 0, std::uint32_t coloursUsed = 0);
Bytes coreHeader(int width, int height, int bitCount);
// A whole BMP: file header, then `dib`, whose bits start `bitsAt` bytes
// into `dib`.
Bytes bmpFile(const Bytes& dib, std::size_t bitsAt);

// The results the record of the runs into `outDir` names, relative to it
// (a later line for a result takes an earlier one's place; a removal drops
// it). The record's own name.
std::set<std::string> recordedResults(const std::filesystem::path& outDir);
// Every QIV file under `folder` (none where it is not there), by its path
// relative to it ('/' between names), and its bytes.
std::map<std::string, Bytes> qivFilesUnder(const std::filesystem::path& folder);
extern const char* const kRecordFile;
