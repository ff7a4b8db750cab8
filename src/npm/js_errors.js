'use strict';
// The JavaScript side of zq-crash-client's reports: the stack a dump or an
// error carries (annotation js_stack, bounded), an error's reason, and the
// report of an uncaught exception or unhandled rejection. Loaded at the
// first report, not at require.

// Bytes of UTF-8 of a stack kept, whole lines; the collector reads its "at"
// lines.
const JS_STACK_BYTES = 16384;

// |text| cut to whole lines of at most |maxBytes| bytes of UTF-8 in all; a
// first line longer than that is cut at a character.
function boundedText(text, maxBytes) {
  if (Buffer.byteLength(text, 'utf8') <= maxBytes) return text;
  let kept = '';
  let bytes = 0;
  for (const line of text.split('\n')) {
    const lineBytes = Buffer.byteLength(line, 'utf8') + (kept === '' ? 0 : 1);
    if (bytes + lineBytes > maxBytes) break;
    kept += (kept === '' ? '' : '\n') + line;
    bytes += lineBytes;
  }
  if (kept !== '') return kept;
  let cut = '';
  for (const character of text) {
    if (Buffer.byteLength(cut + character, 'utf8') > maxBytes) break;
    cut += character;
  }
  return cut;
}

// The stack of the code that called |fn|, headed "Error: <reason>".
function callerStack(fn, reason) {
  const holder = new Error(reason);
  Error.captureStackTrace(holder, fn);
  return boundedText(String(holder.stack), JS_STACK_BYTES);
}

// |read|() as a text, or |fallback| when it throws (getters of hostile
// objects) or gives no text.
function safeText(read, fallback) {
  try {
    const value = read();
    return typeof value === 'string' ? value : fallback;
  } catch (error) {
    return fallback;
  }
}

// What reportError and the uncaught-exception watch report of |error| (any
// value): its reason (the message's first line, else the error's name; no
// NUL; at most |reasonBytes| bytes of UTF-8) and its stack (the error's
// own; for a value without one the stack of the code that called |fn|).
function describeError(error, fn, reasonBytes) {
  const isObject = (typeof error === 'object' && error !== null) || typeof error === 'function';
  let message = isObject ? safeText(() => error.message, '') : safeText(() => String(error), typeof error);
  if (message === '' && isObject) message = safeText(() => error.name, '') || safeText(() => String(error), '');
  let reason = message.split('\n')[0].replace(/\0/g, ' ').trim() || 'Error';
  reason = boundedText(reason, reasonBytes) || 'Error';
  const own = isObject ? safeText(() => error.stack, '') : '';
  const stack = own !== '' ? boundedText(own, JS_STACK_BYTES) : callerStack(fn, reason);
  return { reason, stack };
}

// Reports the uncaught exception |error| (from |origin|, as the event
// uncaughtExceptionMonitor gives it: an unhandled rejection that Node turns
// into one in its default mode, "throw", says "unhandledRejection") through
// |report|(reason, stack, kind); a report that fails is told on standard
// error. Node then handles the error as it would have (it prints it and
// exits with its code): the monitor event changes nothing of that.
function reportUncaught(report, error, origin, reasonBytes) {
  const kind = origin === 'unhandledRejection' ? 'unhandled-rejection' : 'uncaught-exception';
  try {
    const { reason, stack } = describeError(error, reportUncaught, reasonBytes);
    report(reason, stack, kind);
  } catch (failure) {
    process.stderr.write(`zq-crash-client: cannot report the ${kind.replace('-', ' ')}: ` +
                         `${safeText(() => failure.message, 'unknown error')}\n`);
  }
}

module.exports = { JS_STACK_BYTES, boundedText, callerStack, describeError, reportUncaught };
