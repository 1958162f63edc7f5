// The QR engine: OpenCV's WeChat QR decoder behind the qr_reader table.
#include "engines/qr_reader.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/wechat_qrcode.hpp>

namespace vaxo::engines::qr_reader {

namespace {

std::optional<std::string> decode_file(const std::string& path) {
  const cv::Mat image = cv::imread(path);
  if (image.empty()) return std::nullopt;
  // Debian's OpenCV ships QRCodeDetector without its decoder (it then answers every code with a
  // sentence about the missing library), so the codes are read with OpenCV's WeChat detector, here in
  // its classic form that needs no model files.
  cv::wechat_qrcode::WeChatQRCode detector;
  for (std::string& text : detector.detectAndDecode(image)) {
    if (!text.empty()) return std::move(text);
  }
  return std::nullopt;
}

const Api engine{{common::engine_module::ENGINE_ABI, ENGINE}, &decode_file};

}  // namespace

}  // namespace vaxo::engines::qr_reader

extern "C" const vaxo::common::engine_module::EngineHeader* vaxo_engine_api() {
  return &vaxo::engines::qr_reader::engine.header;
}
