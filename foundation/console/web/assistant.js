'use strict';

// The DeepSeek assistant tab of the control center. This script loads before
// app.js, so nothing here may call into app.js while loading; the functions
// below only run later, from the page's own handlers.

// The page-wide assistant record. Asynchronous steps keep the record they
// started with and drop their result once it has been replaced, so an answer
// that arrives after a sign-out never reaches the next session.
let assistant = null;

function resetAssistant() {
  if (assistant && assistant.timer) clearTimeout(assistant.timer);
  assistant = {
    peer: '',
    draft: '',
    tasks: [],
    latest: null,
    loaded: false,
    checking: false,
    sending: false,
    pendingID: '',
    timer: null,
    connection: '',
    hidden: null,
  };
}

resetAssistant();
