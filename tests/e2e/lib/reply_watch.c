// Preloaded into the program by a test: watches, without changing anything, which
// script context each reply to a page call is made in. WebKit reads a reply's value in
// the shared context it holds at that moment, which it makes anew after 10 s without
// use; a value of an older context is read by another script engine than its own. Each
// such reply adds a line to the file named by RADEVODAD_REPLY_WATCH; a line "ok" per
// reply made in WebKit's newest context.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

typedef struct OpaqueJSContext* JSGlobalContextRef;
typedef struct OpaqueJSClass* JSClassRef;
typedef struct OpaqueJSContextGroup* JSContextGroupRef;
typedef struct _JSCContext JSCContext;
typedef struct _JSCValue JSCValue;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;

// UI thread only, as WebKit makes its shared context and sends replies there.
static JSGlobalContextRef newest;
static unsigned made;

static void note(const char* line) {
  const char* name = getenv("RADEVODAD_REPLY_WATCH");
  if (!name) return;
  FILE* f = fopen(name, "a");
  if (!f) return;
  fprintf(f, "%s\n", line);
  fclose(f);
}

static JSGlobalContextRef made_now(JSGlobalContextRef context) {
  newest = context;
  ++made;
  return context;
}

JSGlobalContextRef JSGlobalContextCreate(JSClassRef cls) {
  static JSGlobalContextRef (*real)(JSClassRef);
  if (!real) real = (JSGlobalContextRef(*)(JSClassRef))dlsym(RTLD_NEXT, "JSGlobalContextCreate");
  return made_now(real(cls));
}

JSGlobalContextRef JSGlobalContextCreateInGroup(JSContextGroupRef group, JSClassRef cls) {
  static JSGlobalContextRef (*real)(JSContextGroupRef, JSClassRef);
  if (!real)
    real = (JSGlobalContextRef(*)(JSContextGroupRef, JSClassRef))dlsym(RTLD_NEXT, "JSGlobalContextCreateInGroup");
  return made_now(real(group, cls));
}

void webkit_script_message_reply_return_value(WebKitScriptMessageReply* reply, JSCValue* value) {
  static void (*real)(WebKitScriptMessageReply*, JSCValue*);
  static JSCContext* (*context_of)(JSCValue*);
  static JSGlobalContextRef (*global_of)(JSCContext*);
  if (!real) {
    real = (void (*)(WebKitScriptMessageReply*, JSCValue*))dlsym(RTLD_NEXT, "webkit_script_message_reply_return_value");
    context_of = (JSCContext * (*)(JSCValue*)) dlsym(RTLD_NEXT, "jsc_value_get_context");
    global_of = (JSGlobalContextRef(*)(JSCContext*))dlsym(RTLD_NEXT, "_Z22jscContextGetJSContextP11_JSCContext");
  }
  JSGlobalContextRef own = value && context_of && global_of ? global_of(context_of(value)) : NULL;
  const unsigned before = made;
  const JSGlobalContextRef current = newest;
  real(reply, value);
  if (!own || !current) return;  // nothing to compare with
  if (made != before)
    note("foreign: WebKit made a new context to read the reply");
  else if (own != current)
    note("foreign: the reply was made in a context WebKit had let go");
  else
    note("ok");
}
