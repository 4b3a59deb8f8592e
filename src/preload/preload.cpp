#include "preload/preload.h"

#include <cstdint>
#include <optional>
#include <thread>

#include "console/console.h"
#include "console/log.h"
#include "iris/backoffice.h"
#include "platform/platform.h"
#include "preload/choice.h"
#include "preload/list.h"

namespace tavrin::preload {
namespace {

// Asks until the operator gives 0 (abort) or a position from 1 to `count`.
Result<std::int64_t> askChoice(std::size_t count) {
  // Standard input one byte per read, so that whatever follows the choice
  // stays there for the next read. A read failure ends the input.
  std::optional<Error> readFailure;
  CharReader input([&readFailure]() -> int {
    char c;
    Result<std::size_t> n = platform::readStdin(&c, 1);
    if (!n) {
      readFailure = n.error();
      return kEndOfInput;
    }
    if (n.value() == 0) return kEndOfInput;
    return static_cast<unsigned char>(c);
  });
  for (;;) {
    console::print("Choose a transaction (0 for abort): ");
    console::flush();
    Result<std::int64_t> choice = readIntegerLiteral(input);
    if (readFailure) return *readFailure;
    if (!choice) return choice.error();
    const std::int64_t n = choice.value();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= count) return n;
    log::line("Wrong choice");
  }
}

}  // namespace

Status List(const domain::Config& config, TaskFailure onTaskFailure) {
  if (config.ApiUrl.empty()) {
    return Error{"The apiUrl option is mandatory when preloadMenu option is set to true"};
  }
  Result<std::string> token = backoffice::getAuthToken(config, "/webview/preload-transactions");
  if (!token) return token.error();
  Result<TransactionList> listed = getTransactionList(config.ApiUrl, token.value());
  if (!listed) return listed.error();
  const TransactionList& list = listed.value();
  printChoices(list);
  if (list.Items.empty()) {
    console::flush();
    return {};
  }

  Result<std::int64_t> choice = askChoice(list.Items.size());
  if (!choice) return choice.error();
  if (choice.value() == 0) {
    console::printLine("Aborting...");
    console::flush();
    return {};
  }
  const Transaction& chosen = list.Items[static_cast<std::size_t>(choice.value() - 1)];
  // Nothing waits for the task: it ends with the process wherever it stands.
  std::thread(initiateTransaction, config.ApiUrl, std::move(token).value(),
              chosen.TransactionId, onTaskFailure)
      .detach();
  return {};
}

}  // namespace tavrin::preload
