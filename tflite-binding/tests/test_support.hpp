#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "fake_tflite_env.hpp"
#include "velmora/tflite-binding/loader.hpp"

namespace velmora::tflite_binding::testing {

/// A stand-in library variant opened by path, as discovery would record it.
inline std::shared_ptr<const TfliteLibrary> load_fake(const std::string& variant = "full") {
    const std::string path = fake_tflite::library(variant);
    auto api = open_tflite_library(path);
    if (!api) {
        ADD_FAILURE() << "cannot open " << path << ": " << api.error().full_text();
        return nullptr;
    }
    return std::make_shared<const TfliteLibrary>(TfliteLibrary{resolve_library_path(path), std::move(*api)});
}

}  // namespace velmora::tflite_binding::testing
