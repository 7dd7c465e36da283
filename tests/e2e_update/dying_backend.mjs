// Test backend of a release whose backend dies at start: it logs its start as backend.mjs does,
// appends "<pid> died <epoch ms>" to E2E_TIMES, and exits with status 3 at once.
import fs from 'node:fs';

fs.appendFileSync(process.env.E2E_BACKEND_LOG,
  `${process.pid} start ${process.env.QEL_VERSION} ${process.env.QEL_APP_DIR} ${process.ppid}\n`);
fs.appendFileSync(process.env.E2E_TIMES, `${process.pid} died ${Date.now()}\n`);
process.exit(3);
