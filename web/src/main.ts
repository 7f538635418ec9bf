import { createApp } from 'vue'
import App from './App.vue'
import './styles/base.css'
import { AppException, detectPlatform } from './bridge'
import { i18n } from './i18n'
import { createAppRouter, preloadView } from './router'
import { createAppPinia } from './stores'
import { useSettingStore } from './stores/setting'
import { resizeDirective, slideDirective } from './directives'
import { tipDirective } from './services/tooltip'
import { applyLanguage, applyStoredProxySettings } from './services/rootView'
import { setPlatform } from './services/platform'
import { installConsoleLog } from './services/log'

async function start() {
  installConsoleLog()
  preloadView(window.location.pathname)
  const platform = await detectPlatform()
  setPlatform(platform)
  const app = createApp(App)
  app.config.errorHandler = (error) => {
    if (error instanceof AppException) {
      AppException.show(error.message)
      return
    }
    throw error
  }
  app.use(createAppPinia())
  app.use(i18n)
  app.use(createAppRouter(platform))
  app.directive('resize', resizeDirective)
  app.directive('slide', slideDirective)
  app.directive('tip', tipDirective)
  await Promise.all([applyLanguage(useSettingStore().page?.lang ?? 'AUTO'), applyStoredProxySettings()])
  app.mount('#app')
}

void start()
