#include <chrono>
#include <thread>

#include "console/console.h"
#include "iris/backoffice.h"
#include "platform/thread_exit.h"
#include "preload/preload.h"
#include "support/url.h"

namespace tavrin::preload {

void initiateTransaction(std::string apiUrl, std::string token,
                         std::string transactionId, TaskFailure onFailure) {
  // Leaves start-up time to connect and open the session, so that the
  // transaction the back office starts has a terminal to arrive at.
  std::this_thread::sleep_for(std::chrono::seconds(5));

  backoffice::BackOfficeRequest request;
  request.method = "POST";
  request.path = "/internal-api/preload-transactions/" +
                 url::escapePathSegment(transactionId) + "/initiate";
  request.authorization = "Bearer " + token;
  request.hasBody = false;
  Result<std::string> body = backoffice::backOfficeRequest(apiUrl, request);
  // This thread ends here: what the layers keep for it goes now.
  platform::runThreadExitHooks();
  if (!body) return onFailure(body.error());

  // One write, so that the line never splits a line of the session trace.
  console::writeWhole("Response " + body.value() + "\n");
}

}  // namespace tavrin::preload
