// Drives the actions and the printer listing from the black-box tests:
//   actions_driver [--pause-ms N] <ActionName> '<json payload>'
//   actions_driver printers
// Prints "result <json>" (exit status 0) or "error <text>" (exit status 1) as the last line;
// "printers" prints the list as a JSON array. --pause-ms replaces PlaceFile's 2 s pause.
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "actions/action.h"
#include "actions/notify.h"
#include "actions/place_file.h"
#include "actions/print.h"
#include "common/json.h"
#include "printers/list.h"

int main(int argc, char** argv) {
  using namespace valdry;
  int i = 1;
  std::shared_ptr<actions::PlaceFile> place_file = std::make_shared<actions::PlaceFile>();
  if (argc > i + 1 && std::string(argv[i]) == "--pause-ms") {
    const auto pause = std::chrono::milliseconds(std::stol(argv[i + 1]));
    place_file =
        std::make_shared<actions::PlaceFile>([pause] { std::this_thread::sleep_for(pause); });
    i += 2;
  }
  if (argc - i == 1 && std::string(argv[i]) == "printers") {
    std::cout << EncodeJson(Json(printers::List())) << std::endl;
    return 0;
  }
  if (argc - i != 2) {
    std::cerr << "usage: actions_driver [--pause-ms N] <ActionName> '<json payload>'\n"
                 "       actions_driver printers\n";
    return 2;
  }
  auto payload = ParseJson(argv[i + 1]);
  if (!payload.ok()) {
    std::cerr << "payload: " << payload.error().Text() << "\n";
    return 2;
  }
  actions::Registry registry(
      {std::make_shared<actions::Print>(), place_file, std::make_shared<actions::Notify>()});
  auto action = registry.Get(argv[i]);
  if (action == nullptr) {
    std::cerr << "no action " << argv[i] << "\n";
    return 2;
  }
  auto result = action->Execute(Context(), *payload);
  if (!result.ok()) {
    std::cout << "error " << result.error().Text() << std::endl;
    return 1;
  }
  std::cout << "result " << result->dump(-1, ' ', false, Json::error_handler_t::replace)
            << std::endl;
  return 0;
}
