#include "preload/preload.h"

#include <cstdint>
#include <thread>

#include "iris/backoffice.h"
#include "platform/platform.h"
#include "preload/choice.h"
#include "preload/list.h"
#include "support/console.h"
#include "support/log.h"

namespace tavrin::preload {
namespace {

// Standard input one byte per read, so that whatever follows the choice
// stays there for the next read.
int stdinByte() {
  char c;
  Result<std::size_t> n = platform::readStdin(&c, 1);
  if (!n) log::fatal(n.error().message);
  if (n.value() == 0) return kEndOfInput;
  return static_cast<unsigned char>(c);
}

// Asks until the operator gives 0 (abort) or a position from 1 to `count`.
std::int64_t askChoice(std::size_t count) {
  const ByteSource source = stdinByte;
  for (;;) {
    console::print("Choose a transaction (0 for abort): ");
    console::flush();
    Result<std::int64_t> choice = readIntegerLiteral(source);
    if (!choice) log::fatal(choice.error().message);
    const std::int64_t n = choice.value();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= count) return n;
    log::line("Wrong choice");
  }
}

}  // namespace

void List(domain::Config config) {
  if (config.ApiUrl.empty()) {
    log::fatal("The apiUrl option is mandatory when preloadMenu option is set to true");
  }
  std::string token = iris::getAuthToken(config, "/webview/preload-transactions");
  TransactionList list = getTransactionList(config.ApiUrl, token);
  printChoices(list);
  if (list.Items.empty()) {
    console::flush();
    return;
  }

  const std::int64_t choice = askChoice(list.Items.size());
  if (choice == 0) {
    console::printLine("Aborting...");
    console::flush();
    return;
  }
  const Transaction& chosen = list.Items[static_cast<std::size_t>(choice - 1)];
  // Nothing waits for the task: it ends with the process wherever it stands.
  std::thread(initiateTransaction, config.ApiUrl, std::move(token),
              chosen.TransactionId)
      .detach();
}

}  // namespace tavrin::preload
