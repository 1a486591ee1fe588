// Fuzzes the decoders of device templates, instance configurations and the
// repository documents of template archives (icons, vendors, categories).
// The first byte chooses the decoder; whatever decodes is encoded again.

#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/internal/service/app/archives/repository_documents.h"
#include "core/pkg/sharedtypes/device_template.h"
#include "core/pkg/sharedtypes/instance_configuration.h"
#include "test/fuzz/fuzz_support.h"

namespace {

using namespace zorian;
namespace archives = zorian::service::archives;

void Decode(uint8_t choice, std::string_view text) {
  switch (choice % 5) {
    case 0:
      if (auto decoded = DecodeDeviceTemplate(text)) (void)EncodeDeviceTemplate(*decoded);
      break;
    case 1:
      if (auto decoded = DecodeInstanceConfiguration(text)) (void)ToJson(*decoded);
      break;
    case 2:
      if (auto decoded = archives::DecodeRepositoryIcons(text))
        (void)archives::EncodeRepositoryIcons(*decoded);
      break;
    case 3:
      if (auto decoded = archives::DecodeRepositoryTemplateVendors(text))
        (void)archives::EncodeRepositoryTemplateVendors(*decoded);
      break;
    case 4:
      if (auto decoded = archives::DecodeRepositoryCategories(text))
        (void)archives::EncodeRepositoryCategories(*decoded);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  uint8_t choice = input.Byte();
  std::string_view text = input.Rest();
  fuzz::OnWorkerStack([&] { Decode(choice, text); });
  return 0;
}
