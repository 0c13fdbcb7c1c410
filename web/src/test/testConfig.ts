// A complete Config for page tests.
import type { Config, Settings } from '../api/types';

export function testSettings(over: Partial<Settings> = {}): Settings {
  return {
    theme: 'system',
    closeToTray: true,
    preventIdleSleep: false,
    notifyOnAttention: true,
    notifyOnDone: true,
    notifyOnError: true,
    hookPort: 45913,
    agyPath: '',
    mergeAppSessions: false,
    indexEnabled: false,
    mobileEnabled: false,
    mobileFsEnabled: false,
    mobilePort: 45920,
    mobileRelayEnabled: false,
    mobileRelayUrl: '',
    mobileBindAddress: '0.0.0.0',
    mobileSkipPermissionsAllowed: false,
    tunnelEnabled: false,
    tunnelSecret: '',
    tunnelMappings: [],
    promptOptimizerModel: '',
    sendShortcut: 'Enter',
    queueShortcut: 'Mod+Enter',
    imagen: {},
    tarvik: { enabled: false, baseUrl: 'http://127.0.0.1:3425', model: '' },
    modelPrices: {},
    prototypeServers: [],
    ...over,
  };
}

export function testConfig(over: Partial<Config> = {}, settings: Partial<Settings> = {}): Config {
  return {
    projects: [],
    settings: testSettings(settings),
    titleOverrides: {},
    rules: [],
    ruleCategories: [],
    trustedLinkDirs: [],
    previewUrls: {},
    ...over,
  };
}
