// Reference answers for the URL parser's differential test: reads a JSON array of
// {"input": string, "base": string|null} and prints a JSON array of
// {"href": string, "origin": string} or {"failure": true}, one per case, in order.
'use strict';
const fs = require('fs');

const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const answers = cases.map(({ input, base }) => {
  try {
    const url = base === null ? new URL(input) : new URL(input, base);
    return { href: url.href, origin: url.origin };
  } catch (e) {
    return { failure: true };
  }
});
process.stdout.write(JSON.stringify(answers));
