// The application page's entry module.
import { startApplication } from './app.js';
import { routeOrStart } from './entry.js';
import { nativeApi } from './desktop/bridge.js';
import { startPage } from './desktop/start.js';

routeOrStart(window.location, () => startPage(nativeApi(window), window, () => startApplication(document, window)));
