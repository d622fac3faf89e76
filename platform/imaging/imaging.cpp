#include "imaging.h"

#include "formats.h"

namespace zimg {

const char* statusName(Status) { return "?"; }
Status startup(Token* token) { *token = 1; return Status::Ok; }
void shutdown(Token) {}
Status loadImageFromFile(const std::filesystem::path&, Image** image) { *image = nullptr; return Status::NotStarted; }
Status saveImageToFile(const Image*, const std::filesystem::path&, const ClassId&) { return Status::NotStarted; }
Status disposeImage(Image*) { return Status::InvalidArgument; }
Status getImageInfo(const Image*, ImageInfo*) { return Status::InvalidArgument; }
std::optional<Encoder> encoderForClassId(const ClassId&) { return std::nullopt; }

}  // namespace zimg
