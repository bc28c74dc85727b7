#!/usr/bin/env node
// Stand-in for the ostrel-center program while the native console is unavailable.
import { runFakeBinary } from '../mimic.js';

await runFakeBinary('center', process.argv.slice(2));
