// `app new`.
#include "app_commands.h"
#include "app_context.h"
#include "app_output.h"
#include "create_app.h"

namespace keplux {

// Creates an app, prints its summary as a new app with no label, and in text mode suggests three
// commands.
Result<void> run_app_new(const AppOptions& options, Console& console) {
  auto context = resolve_app_context(options);
  if (!context) return fail(context.error());
  auto created = create_app(options, context->paths, context->session, console);
  if (!created) return fail(created.error());

  // A freshly created app has no name or notes yet, so an empty Label is passed.
  print_app_summary(console, created->summary, Label{}, /*is_new=*/true, created->selected,
                    options.json);
  if (!options.json) {
    // The same hint is appended to each of the suggested commands.
    const std::string hint = next_steps_hint(options, created->app, context->session);
    console.out("\nNext, try one:\n"
                "  keplux app publish ./public" + hint + "\n"
                "  keplux app serve ./public" + hint + "\n"
                "  keplux origin add / http://127.0.0.1:8080" + hint + "\n");
  }
  return {};
}

}  // namespace keplux
